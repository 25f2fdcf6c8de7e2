// Where a worker's time goes in a run, for the benchmarks (bench/phone.mjs, bench/web.mjs): off
// unless the run's message asks for it (the page asks only where a script of the benchmark's
// has set window.tarvelionBench before the page's own), and then one clock read either side of
// each thing timed, summed by name.
//
// Who has what: each worker has its own, for one run; it is sent whole in that run's last
// message.
export class Timings {
  constructor(on) {
    this.on = on === true;
    this.spent = {};
    this.began = this.now();
  }

  // The clock, or 0 where timings are off.
  now() {
    return this.on ? performance.now() : 0;
  }

  // Adds the time since `since` (a now()) to `name`.
  add(name, since) {
    if (this.on) this.spent[name] = (this.spent[name] ?? 0) + performance.now() - since;
  }

  // The seconds under each name and the run's own, or null where timings are off.
  report() {
    if (!this.on) return null;
    const seconds = (ms) => Math.round(ms) / 1000;
    const out = { wall: seconds(performance.now() - this.began) };
    for (const [name, ms] of Object.entries(this.spent)) out[name] = seconds(ms);
    return out;
  }
}
