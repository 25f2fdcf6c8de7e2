# The benchmark's work item, shared by bench/run.sh and bench/decoders.sh (sourced, not run).
# Needs $dir (the bench directory), $build (a native build with bench/make_images and
# decoder/xdelta3) and $top; sets $item, a folder holding source.iso, patch.tvl and the two
# images' SHA-256 sums. Made once, keyed by the seed and the generator's source.
if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  echo "$(basename "$0"): sourced by other scripts, not run (see its first lines)" >&2
  exit 2
fi
seed=20261221
key=$(cat "$top/bench/make_images.c" <(echo "$seed") | sha256sum | cut -c1-16)
item=$dir/item-$key
if [ ! -f "$item/ready" ]; then
  echo "bench: making the work item in $item (about 2 minutes)"
  rm -rf "$item"
  mkdir -p "$item"
  "$build/bench/make_images" "$seed" "$item/source.iso" "$item/target.iso"
  "$build/decoder/xdelta3" -e -f -B 1073741824 -s "$item/source.iso" "$item/target.iso" \
    "$item/patch.tvl"
  sha256sum <"$item/source.iso" | cut -d' ' -f1 >"$item/source.sha256"
  sha256sum <"$item/target.iso" | cut -d' ' -f1 >"$item/target.sha256"
  rm "$item/target.iso"  # the checksum is all the runs need
  touch "$item/ready"
fi
echo "bench: work item $item: patch $(stat -c %s "$item/patch.tvl") bytes," \
  "target sha256 $(cat "$item/target.sha256")"
