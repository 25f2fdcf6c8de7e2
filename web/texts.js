// The page's words: the console program's own (patcher/main.cc) wherever they apply.

// A number and the unit after it stay on one line: a no-break space between them.
const NB = '\u00a0';
const GB = 1e9;
export const gb = (n) => `${(n / GB).toFixed(2)}${NB}GB`;
const count = (n) => n.toLocaleString('en-US');
const bytes = (n) => `${count(n)}${NB}字节（${gb(n)}）`;

// A numbered list under its head, from 1: one fault's causes, the likelier first, or what to
// check, in order; each with what to do.
const numbered = (head, items) => ['', head, ...items.map((item, i) => `${i + 1}.${item}`)];
// The console program's help text where no image was found: the page shows the line that fits.
export const HELP_HEAD = '打补丁失败，可能的原因包括：';
export const HELP_NO_IMAGE = `未找到符合要求的镜像（iso大小应为 3,207,659,520${NB}字节）`;
export const help = (...items) => numbered(HELP_HEAD, items);
const CAUSES = '可能的原因（可能性大的在前）：';
export const causes = (...items) => numbered(CAUSES, items);

export const found = (name) => `发现目标文件: ${name}`;
export const DONE = '成功生成中文镜像!';
export const fileName = (name) => `文件名: ${name}`;
// Where retrying the same files cannot help.
export const failedBecause = (cause) => `打补丁失败: ${cause}`;

// What to choose; where the page can use a folder, its button first.
const PICK_IMAGE = '选择镜像文件（.iso）';
const orFolder = (what) => `请点击“选择镜像所在的文件夹”，或者${what}`;
export const IDLE = `请${PICK_IMAGE}和补丁文件 patch.tvl，可以一次选择多个文件。`;
export const IDLE_FOLDER = orFolder(`${PICK_IMAGE}和补丁文件 patch.tvl。`);
export const NOTHING_CHOSEN = '未选择文件';
export const LOADING = '正在加载...';
export const chosenCount = (n) => `已选择${NB}${n}${NB}个文件`;

// The file selection.
export const NO_ISO = '所选文件中没有扩展名为 .iso 的镜像文件。';
export const wrongSize = (name, size) =>
  `已拒绝 ${name}：它的大小是 ${count(size)}${NB}字节，原版镜像应为 3,207,659,520${NB}字节。`;
export const wrongCase = (name) =>
  `已拒绝 ${name}：扩展名必须是小写的 .iso（可以把文件改名为以 .iso 结尾）。`;
export const NO_PATCH = '未找到补丁文件 patch.tvl，请把它和镜像文件一起选择。';
export const NO_PATCH_IN_FOLDER = '这个文件夹里没有补丁文件 patch.tvl：请把它放到镜像旁边，再选择一次文件夹。';
export const TWO_PATCHES =
  '选择了不止一个名为 patch.tvl 的文件：无法确定使用哪一个，请只选择一个 patch.tvl。';
export const bothTaken = (first, second) =>
  `文件夹里已经有 ${first} 和 ${second}：请先移走或删除以前生成的文件，再选择一次文件夹。`;
export const willWrite = (name) => `将在这个文件夹中生成: ${name}`;

// The folder way.
export const FOLDER_CANCELLED = '没有选择文件夹。';
export const FOLDER_AGAIN = '可以再次点击“选择镜像所在的文件夹”。';
export const FOLDER_REFUSED = '浏览器没有允许本页面使用这个文件夹。';
// What an earlier run that never ended (the browser closed or killed mid-run) left in the folder.
export const folderCleared = (freed) =>
  `已删除上次没有完成的打补丁留在这个文件夹里的临时文件，释放了 ${bytes(freed)}的空间。`;
export const notCleared = (name, size) =>
  `未能删除上次没有完成的打补丁留下的${name.endsWith('.crswap') ? '浏览器' : ''}临时文件 ${name}` +
  (size ? `（${bytes(size)}）` : '') +
  '。它不是你的文件，也不是完整的中文镜像，可以放心手动删除它。';
export const FILES_INSTEAD =
  '也可以改用“选择文件”：选择镜像文件和 patch.tvl，完成后再下载中文镜像。';

// The translation's patch beside the page (hosted_patch.js).
const mb = (n) => `${(n / 1e6).toFixed(1)}${NB}MB`;
export const hostedNote = (length) =>
  `本页面已附带汉化补丁 patch.tvl（${mb(length)}），只需要选择你的镜像文件。` +
  '如果你另外选择了 patch.tvl（或者文件夹里有 patch.tvl），会改用那一个。';
const PATCH_HOSTED = '本页面已附带汉化补丁，不需要另外准备 patch.tvl。';
export const IDLE_HOSTED = `请${PICK_IMAGE}。${PATCH_HOSTED}`;
export const IDLE_HOSTED_FOLDER = orFolder(`${PICK_IMAGE}。${PATCH_HOSTED}`);
export const PICK_LABEL_HOSTED = PICK_IMAGE;
export const DROP_HINT_HOSTED = '也可以把镜像文件拖放到这里。完成后点击“下载中文镜像”保存。';
export const FOLDER_HINT_HOSTED =
  '请把镜像放进一个单独的文件夹（例如 下载/Tarvelion），再选择这个文件夹；' +
  '浏览器会询问是否允许本页面在这个文件夹里保存文件，请允许。中文镜像会直接保存在这个文件夹里，原镜像不会被改动。' +
  '浏览器不允许直接选择“下载”“桌面”“文档”这类文件夹本身。';
export const USING_HOSTED = '使用的补丁: 本页面附带的 patch.tvl';
export const USING_CHOSEN = '使用的补丁: 你选择的 patch.tvl（不使用本页面附带的补丁）';
export const USING_FOLDER = '使用的补丁: 文件夹中的 patch.tvl（不使用本页面附带的补丁）';
export const PATCH_PHASE = {
  download: ['补丁下载', '正在下载本页面附带的补丁 patch.tvl...'],
  check: ['补丁校验', '正在校验浏览器中保存的补丁 patch.tvl...'],
};
export const PATCH_GETTING = '正在准备本页面附带的补丁 patch.tvl...';
export const PATCH_FETCHED = '补丁 patch.tvl 已下载并通过校验。';
export const PATCH_CHECKED = '浏览器中保存的补丁 patch.tvl 已通过校验。';
const TRY_AGAIN = '请检查网络连接，然后再次点击“开始打补丁”。';
const NOTHING_KEPT = '没有保存任何文件。';
export const patchFetchFailed =
  `无法下载本页面附带的补丁 patch.tvl，${NOTHING_KEPT}${TRY_AGAIN}`;
export const patchCutShort = (got, total) =>
  `本页面附带的补丁 patch.tvl 没有下载完整（只收到 ${count(got)}${NB}/${NB}${count(total)}${NB}字节），` +
  `${NOTHING_KEPT}${TRY_AGAIN}`;
export const patchStalled = (seconds) =>
  `下载本页面附带的补丁 patch.tvl 时，网站 ${seconds}${NB}秒没有发来任何数据，已停止下载，${NOTHING_KEPT}${TRY_AGAIN}`;
// floor: bytes a second.
export const patchTooSlow = (seconds, floor) =>
  `下载本页面附带的补丁 patch.tvl 时网速太慢：最近 ${seconds}${NB}秒平均每秒不到 ${Math.round(floor / 1024)}${NB}KB，` +
  `照这样下载不知道要多久才能完成，已停止下载，${NOTHING_KEPT}` +
  '请换一个更快、更稳定的网络，然后再次点击“开始打补丁”。';
// The host's mistakes: the page's own patch is wrong, which no retry mends.
const HOSTS_FAULT = '这是发布本页面的网站的问题，重试也没有用：请告诉发布本页面的汉化组。';
const OWN_PATCH_INSTEAD =
  '你也可以自己选择补丁文件 patch.tvl（和镜像文件一起选择，或者放进镜像所在的文件夹），本页面会改用那一个。';
const hostsFault = (what) => [failedBecause(`本页面附带的补丁有误：${what}。`), HOSTS_FAULT, OWN_PATCH_INSTEAD];
export const patchMissing = () => hostsFault('网站上找不到补丁清单 patch-manifest.json 所写的补丁 patch.tvl');
// got: the file's length, or null where it is only known to be longer.
export const patchLength = (got, length) =>
  hostsFault(`网站上的 patch.tvl ${got === null ? '超过了' : `是 ${count(got)}${NB}字节，`}` +
    `补丁清单 patch-manifest.json 写的 ${count(length)}${NB}字节`);
export const patchMismatch = () =>
  hostsFault('下载的 patch.tvl 与补丁清单 patch-manifest.json 不符（SHA-256 校验值不同），已丢弃，没有保存任何文件');
export const patchNotPatch = () =>
  hostsFault('网站发来的 patch.tvl 不是补丁文件（例如是一个网页），已丢弃，没有保存任何文件');
export const patchRedirected = () =>
  hostsFault('网站没有直接发送 patch.tvl，而是把它重定向（跳转）到了别的地址；本页面只从自己的地址下载补丁，不跟随跳转');
export const patchEncoding = () =>
  hostsFault('网站声称发送的 patch.tvl 经过了压缩，但内容并不是那样压缩的，浏览器无法读取，没有保存任何文件');
const CHOOSE_OWN = '请自己选择补丁文件 patch.tvl（和镜像文件一起选择，或者放进镜像所在的文件夹）。';
export const manifestBroken = () =>
  [`本页面附带的补丁清单 patch-manifest.json 有误，无法使用本页面附带的补丁。${HOSTS_FAULT}`, CHOOSE_OWN];
// The manifest had no answer in time, or its request failed: its name goes under the details.
export const manifestUnreachable = () =>
  ['无法从网站取得本页面附带的补丁（网站没有及时回应，或者连接失败），现在只能使用你自己的补丁文件。',
    `${CHOOSE_OWN}也可以稍后刷新本页面再试。`];
export const patchNoRoom = (needed, available) =>
  `存储空间不足，无法保存本页面附带的补丁：需要 ${bytes(needed)}` +
  (available === null ? '' : `，可用 ${bytes(Math.max(0, available))}`) +
  '。请清理浏览器或设备的存储空间后，再次点击“开始打补丁”。';

// A run.
export const WORKING = '正在生成中文镜像，请不要关闭本页面...';
// Where the browser cannot keep the screen on by itself (run_guard.js).
export const KEEP_SCREEN_ON =
  '请保持屏幕常亮，并让本页面一直留在前台，直到完成：锁屏或切换到其他应用时，浏览器可能暂停本页面。';
const NOTHING_LEFT = '没有留下任何文件。';
export const CANCELLED = `已取消，${NOTHING_LEFT}可以再次点击“开始打补丁”。`;
export const REMOVED = `未完成的输出文件已删除，${NOTHING_LEFT}`;
// Where other files, or the same ones put right, can mend it.
const RECHOOSE = '重新选择后再试。';
export const WRONG_IMAGE =
  `所选镜像不是原版、未经修改的 Tarvelion 光盘镜像（或者镜像已损坏）。请使用从自己的光盘制作的原版镜像，${RECHOOSE}`;
export const DAMAGED_PATCH = `补丁文件 patch.tvl 已损坏或不完整（例如没有下载完整）。请重新下载 patch.tvl，${RECHOOSE}`;
export const NOT_THE_PATCH = `选错了补丁文件：请选择 Tarvelion 汉化补丁 patch.tvl，${RECHOOSE}`;
// The decoder's refusal. Where the patch is the page's own, checked against its manifest, the
// image is the one cause the player can mend; else the patch may be to blame as well.
export const MISMATCH = '镜像和补丁文件 patch.tvl 对不上。';
export const PATCH_REFUSED = '补丁文件 patch.tvl 无法使用。';
export const CHECKED_PATCH = '本页面附带的补丁已通过校验，没有问题。';
export const hostedPatchRefused = () => hostsFault('它已通过校验，但无法使用');
export const DETAILS = '错误详情（报告问题时请附上）：';
export const tooLarge = (n) =>
  `补丁声明的输出大小为 ${bytes(n)}，比任何 PS2 光盘镜像都大。${DAMAGED_PATCH}`;
export const READ_IMAGE_FAILED =
  `读取镜像失败：镜像文件在打补丁期间被移动、修改或删除了。请确认它还在原处、大小没有变化，${RECHOOSE}`;
// A read the device did not finish in its time (file_reads.js): the files are where they were.
export const READ_SLOW =
  '读取文件太慢：这台设备或浏览器读取所选文件的速度太慢，一次读取 30 秒后仍未完成，' +
  '没有保存任何文件。这不是镜像或补丁的问题：请关闭其他标签页和应用，' +
  '把镜像放在设备自己的存储上（不要放在 U 盘、存储卡或网络位置），然后重新选择文件再试。';
export const READ_PATCH_FAILED =
  `读取补丁文件失败：patch.tvl 在打补丁期间被移动、修改或删除了。请${RECHOOSE}`;
// A write that failed: what to check, by the way taken. The selection is forgotten then.
export const WRITE_FAILED = '无法写入中文镜像。';
export const WRITE_CHECKS = {
  private: [
    '浏览器或设备的存储空间不足：请清理存储空间（例如删除不需要的文件或应用数据）。',
    '浏览器不允许本页面保存文件（例如在隐私/无痕窗口中，或者网站数据被禁用）：请在普通窗口中打开本页面，允许它保存网站数据。',
  ],
  folder: [
    '这个文件夹所在的磁盘空间不足：请清理空间，或者把镜像移到空间更大的磁盘上的文件夹里。',
    '浏览器或系统不允许在这个文件夹里写入：请把镜像放到另一个文件夹，再选择那个文件夹。',
  ],
};
export const CHOOSE_AGAIN = '然后重新选择文件，再点击“开始打补丁”。';
// The run worker stopped answering and was stopped (worker_watch.js): its writes into the
// browser's storage no longer returned, as after the site's data is cleared mid-run.
export const storageGone = (way) => [
  failedBecause(way === 'folder'
    ? '浏览器写入这个文件夹时不再响应，已停止打补丁，没有生成中文镜像。'
    : '浏览器的存储空间被清除或不再响应（例如在打补丁期间清除了本网站的数据），已停止打补丁，没有可以下载的中文镜像。'),
  way === 'folder' ? '没有完成的临时文件会在下次选择这个文件夹时删除。' : '',
  `请${RECHOOSE}如果再次出现这个问题，请关闭浏览器，重新打开本页面。`,
].filter(Boolean);
// A worker of the run that the browser stopped (most often for lack of memory) or that stopped
// answering: the files are not to blame.
export const decoderStopped = (way) => [
  failedBecause('浏览器中止了打补丁的解码程序（多半是因为设备内存不足），这不是镜像或补丁的问题。'),
  way === 'folder'
    ? '请关闭其他标签页和应用，然后再选择一次文件夹，点击“开始打补丁”。'
    : '请关闭其他标签页和应用，然后重新选择同样的文件：有“继续打补丁”时点击它，从中断处继续；否则点击“开始打补丁”。',
];
export const notRemoved = (what) => `未能删除未完成的输出文件，请手动删除它：${what}`;
export const noRoom = (needed, available) =>
  `存储空间不足：需要 ${bytes(needed)}（浏览器中的副本和下载后的文件各一份），` +
  `可用 ${bytes(Math.max(0, available))}。请清理浏览器或设备的存储空间，然后重新选择文件再试。`;
export const NOT_SECURE =
  '浏览器不允许本页面写入文件：请通过 https:// 地址或本机地址（http://127.0.0.1:端口/）打开本页面。';
const NEWER_BROWSER = '请使用较新的 Chrome、Edge、Firefox 或 Safari（电脑或手机上的都可以）打开本页面。';
export const UNSUPPORTED = `这个浏览器缺少本页面需要的文件存储功能，无法在这里打补丁。${NEWER_BROWSER}`;
export const NO_SIMD = `这个浏览器的 WebAssembly 不支持本页面解码需要的 SIMD 指令，无法在这里打补丁。${NEWER_BROWSER}`;

// The result.
export const SAVED_IN_FOLDER = (folder) => `已保存在你选择的文件夹“${folder}”中，就在原镜像旁边。`;
export const SAVE_DOWNLOAD = '请点击“下载中文镜像”，把它保存到浏览器的下载文件夹。';
export const holdsStorage = (size) =>
  `在你点击“删除浏览器中的副本”之前，这个副本一直占用浏览器的 ${gb(size)} 存储空间；下载完成后请删除它。`;
export const OFFERED = '上次生成的中文镜像还保存在浏览器中：';
export const downloadLabel = (size) => `下载中文镜像（${gb(size)}）`;
// A start on the private way while a result is kept: what it removes, asked once.
export const replacesResult = (size, resume) =>
  `浏览器中还保存着上次生成的中文镜像（${gb(size)}）。开始新的打补丁会删除它：如果还没有保存，` +
  `请先点击“下载中文镜像”；确定不再需要它时，再点击一次“${resume ? '继续打补丁' : '开始打补丁'}”。`;
export const RESULT_STILL_KEPT = '上次生成的中文镜像没有被删除，仍然可以点击“下载中文镜像”保存。';
export const discarded = (size) => `已删除浏览器中的副本，释放了 ${bytes(size)}的存储空间。`;

// An unfinished copy, kept for a run to carry on (resume.js).
const share = (at, length) => `${gb(at)} / ${gb(length)}（${length > 0 ? Math.floor((100 * at) / length) : 0}%）`;
export const unfinishedKept = (name, at, length, hostedPatch) =>
  `浏览器中保存着上次没有完成的中文镜像（用 ${name} 生成，已完成 ${share(at, length)}）。` +
  `再次选择同样的镜像${hostedPatch ? '' : '和 patch.tvl'}，就可以点击“继续打补丁”从中断处继续；` +
  '不再需要时，可以点击“删除浏览器中的副本”。';
export const canResume = (at, length) =>
  `浏览器中保存着用这些文件生成到一半的中文镜像，已完成 ${share(at, length)}。` +
  '点击“继续打补丁”从中断处继续（会先核对已完成的部分），或者点击“开始打补丁”从头开始。';
export const startRemoves = (size) =>
  '浏览器中保存着上次没有完成的中文镜像，但它不是用这些文件生成的：' +
  `点击“开始打补丁”会删除它（释放 ${bytes(size)}的存储空间），然后从头开始。`;
// 开始打补丁 where 继续打补丁 is offered: what it throws away, asked once.
export const startLoses = (at, length) =>
  `点击“开始打补丁”会删除浏览器中保存的这份生成到一半的中文镜像，已完成的 ${share(at, length)} 将全部丢失，` +
  '然后从头开始。要保留它，请点击“继续打补丁”；确定要从头开始时，再点击一次“开始打补丁”。';
// The first press of 删除浏览器中的副本: what a second press removes, for good.
export const discardAsks = (resultSize, copy) => {
  const what = [];
  if (resultSize > 0) what.push(`生成的中文镜像（${gb(resultSize)}）`);
  if (copy) what.push(`上次没有完成的中文镜像（已完成 ${share(copy.at, copy.length)}，占用 ${gb(copy.size)}）`);
  return `将删除浏览器中保存的${what.join('和')}，删除后无法恢复。` +
    '如果还需要它，请不要删除；确定要删除时，再点击一次“删除浏览器中的副本”。';
};
export const freedUnfinished = (size) => `已删除上次没有完成的副本，释放了 ${bytes(size)}的存储空间。`;
export const CHECKING = '正在核对浏览器中保存的已完成部分，请不要关闭本页面...';
export const resumingFrom = (at, length) =>
  `已核对浏览器中保存的部分，从 ${share(at, length)} 处继续。`;
export const resumedDone = (kept, wrote) =>
  `本次从中断处继续：沿用了已完成的 ${bytes(kept)}，新生成了 ${bytes(wrote)}。`;

export function timeLeft(seconds) {
  if (!Number.isFinite(seconds)) return '剩余时间: 正在估算...';
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m > 0 ? `剩余时间: 约 ${m}${NB}分 ${s % 60}${NB}秒` : `剩余时间: 约 ${s}${NB}秒`;
}
