"""The patcher's console texts, byte for byte, and a reader for its spinner output."""

import re

from images import TARGET_SIZE

RULE = "-" * 62
ART = [
    "  _______       _______      ________ _      _____ ____  _   _ ",
    r" |__   __|/\   |  __ \ \    / /  ____| |    |_   _/ __ \| \ | |",
    r"    | |  /  \  | |__) \ \  / /| |__  | |      | || |  | |  \| |",
    r"    | | / /\ \ |  _  / \ \/ / |  __| | |      | || |  | | . ` |",
    r"    | |/ ____ \| | \ \  \  /  | |____| |____ _| || |__| | |\  |",
    r"    |_/_/    \_\_|  \_\  \/   |______|______|_____\____/|_| \_|",
]
BANNER = ("\n".join(["", RULE, *ART, "  ", RULE + " " * 174,
                     "欢迎使用PS2 Tarvelion 汉化补丁工具", "", "正在检测当前目录中的Tarvelion镜像文件..."])
          + "\n\n").encode()

HELP = ("\n打补丁失败，可能的原因包括：\n"
        "1.未找到符合要求的镜像（iso大小应为 3,207,659,520 字节）\n"
        "2.镜像文件损坏，或路径错误，请将正确的Tarvelion镜像文件放置在当前目录下\n"
        "3.权限问题（提示access denied），请以管理员身份运行本exe\n").encode()
PROMPT = "\n\n按回车键退出...\n".encode()
WIPE = b"\r" + b" " * 20 + b"\r"

FRAMES = [f"{cell}正在打补丁中{'.' * dots}".encode()
          for cell, dots in zip("⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏", (1, 2, 3, 4, 5, 6, 7, 7, 7, 7))]


def announcement(name):
    return "发现目标文件: ".encode() + name + b"\n"


def success(new_name):
    return "\n成功生成中文镜像!\n文件名: ".encode() + new_name + PROMPT


def retry(error_text):
    return "\n打补丁失败，请重试: ".encode() + error_text + b"\n" + HELP + PROMPT


def nothing_found():
    return BANNER + HELP + PROMPT


def split_run(stdout, name):
    """Splits the output of a run that found `name` into the frame indices drawn and what
    follows the wipe. Fails unless the output is banner, announcement, frames, wipe, rest."""
    # A failed test shows the run's output whole (conftest.py), so these say only what is amiss.
    head = BANNER + announcement(name)
    assert stdout.startswith(head), f"no banner and announcement of {name!r} at the start"
    body = stdout[len(head):]
    at = body.find(WIPE)
    assert at >= 0, "no wiped spinner line after the announcement"
    drawn, rest = body[:at], body[at + len(WIPE):]
    frame = b"|".join(re.escape(f) for f in sorted(FRAMES, key=len, reverse=True))
    pieces = re.findall(b"\r(" + frame + b")", drawn)
    assert b"".join(b"\r" + p for p in pieces) == drawn, "not only spinner frames before the wipe"
    return [FRAMES.index(p) for p in pieces], rest
