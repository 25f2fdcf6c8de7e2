// The page's words: the console program's own (release/main.cc) wherever they apply.

export const TITLE = '欢迎使用PS2 Tarvelion 汉化补丁工具';

export const HELP_TEXT =
  '打补丁失败，可能的原因包括：\n' +
  '1.未找到符合要求的镜像（iso大小应为 3,207,659,520 字节）\n' +
  '2.镜像文件损坏，或选错了文件，请选择正确的Tarvelion镜像文件和 patch.tvl\n' +
  '3.存储空间不足，或没有写入权限，请换一个保存位置后重试';

export const found = (name) => `发现目标文件: ${name}`;
export const DONE = '成功生成中文镜像!';
export const fileName = (name) => `文件名: ${name}`;
export const failed = (message) => `打补丁失败，请重试: ${message}`;

export const IDLE = '请选择镜像文件（.iso）和补丁文件 patch.tvl，可以一次选择多个文件。';
export const NO_PATCH = '未找到补丁文件 patch.tvl，请把它和镜像文件一起选择。';
export const WORKING = '正在生成中文镜像，请不要关闭本页面...';
export const CANCELLED = '已取消。';
export const REMOVED = '未完成的输出文件已删除，没有留下任何文件。';
export const EMPTIED = '未完成的输出文件已清空。';

const GB = 1e9;
const bytes = (n) => `${n.toLocaleString('en-US')} 字节（${(n / GB).toFixed(2)} GB）`;
export const noRoom = (needed, available) =>
  `存储空间不足：需要 ${bytes(needed)}，可用 ${bytes(Math.max(0, available))}。` +
  '请清理浏览器或设备的存储空间后重试。';

export const READ_FAILED = '读取文件失败';
export const WRITE_FAILED = '写入输出文件失败';
export const SIZE_MISMATCH = '输出文件大小不符';
export const IN_USE = '另一个页面正在生成或提供同名的中文镜像：请先在那个页面完成，或关闭它后重试';
export const NOT_SECURE =
  '浏览器不允许本页面写入文件：请通过 https:// 地址或本机地址（127.0.0.1）打开本页面';

export function timeLeft(seconds) {
  if (!Number.isFinite(seconds)) return '剩余时间: 正在估算...';
  const s = Math.max(0, Math.round(seconds));
  const m = Math.floor(s / 60);
  return m > 0 ? `剩余时间: 约 ${m} 分 ${s % 60} 秒` : `剩余时间: 约 ${s} 秒`;
}
