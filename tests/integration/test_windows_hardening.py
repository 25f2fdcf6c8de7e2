r"""The Windows build's hardening: the staging folder's access rules, the manifest and version
information of both programs, and the system functions they import (Windows 7 SP1 is the
oldest Windows they run on). Paths past 260 UTF-16 units are in test_windows.py (a real
patch) and tests/unit/long_path_test.cc (their \\?\ form).

Wine keeps no DACL on files: it turns the one a folder is created with into Unix mode bits and
reads back a DACL rebuilt from those bits (always with an entry for SYSTEM, never protected).
So under Wine the staging folder's read-back rules can show that nobody but the user (and
Wine's own SYSTEM entry) got in; the protected flag and the single entry are checked on the
descriptor the code builds, in the unit tests (tests/unit/private_security_test.cc)."""

import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

import pe
from images import TARGET_SIZE

OBJDUMP = "x86_64-w64-mingw32-objdump"


@pytest.fixture(autouse=True)
def windows_only(patcher):
    if not patcher.windows:
        pytest.skip("Windows build only")


@pytest.fixture(scope="module")
def programs(patcher, request):
    """The two PE files: the patcher and the decoder it embeds."""
    decoder = request.config.getoption("decoder")
    assert decoder, "--decoder is needed for the Windows build's checks"
    return {"patcher": Path(patcher.program), "decoder": Path(os.path.abspath(decoder))}


# ------------------------------------------------------------------------- staging folder

SYSTEM = "S-1-5-18"
FILE_ALL_ACCESS = 0x1F01FF
INHERITED_ACE = 0x10
SE_DACL_PROTECTED = 0x1000


def staging_rules(record):
    """The "sd:" field of the fake decoder's record: the user's SID, the descriptor's control
    bits and the DACL's entries as (type, flags, mask, SID)."""
    field = next(f for f in record.split(b"\0") if f.startswith(b"sd:")).decode()
    assert "error=" not in field, field
    user = re.search(r"user=(\S+)", field).group(1)
    control = int(re.search(r"control=([0-9a-f]+)", field).group(1), 16)
    entries = [(int(t), int(f, 16), int(m, 16), sid)
               for t, f, m, sid in re.findall(r"ace=(\d+),([0-9a-f]+),([0-9a-f]+),(\S+)", field)]
    return user, control, entries


def test_staging_folder_lets_in_only_the_user(fake_patcher, tmp_path):
    (tmp_path / "game.iso").open("wb").truncate(TARGET_SIZE)
    log = tmp_path.parent / f"{tmp_path.name}.record"
    # Under Wine, a folder made without rules of its own gets the mode of the umask: 022 gives
    # everybody an entry that only the folder's own rules can take away.
    old_umask = os.umask(0o022)
    try:
        result = fake_patcher.run(tmp_path, env={"FAKE_DECODER_LOG": str(log),
                                                 "FAKE_DECODER_SECURITY": "1"})
    finally:
        os.umask(old_umask)
    assert result.returncode == 0
    assert result.leftovers == []

    user, control, entries = staging_rules(log.read_bytes())
    assert user.startswith("S-1-5-"), user
    assert not any(flags & INHERITED_ACE for _, flags, _, _ in entries), entries
    allowed = {sid: mask for kind, _, mask, sid in entries if kind == 0}
    assert allowed.get(user) == FILE_ALL_ACCESS, entries
    if fake_patcher.emulator:
        # Wine's DACL rebuilt from the mode bits: the owner's entry, SYSTEM's, and one for
        # everybody else unless the folder's rules shut them out.
        assert sorted(sid for _, _, _, sid in entries) == sorted([user, SYSTEM]), entries
    else:
        assert control & SE_DACL_PROTECTED
        assert entries == [(0, 0x3, FILE_ALL_ACCESS, user)]


# ------------------------------------------------------------- manifests and version info

SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def local(tag):
    return tag.rpartition("}")[2]


@pytest.mark.parametrize("program, assembly, description, file_version", [
    ("patcher", "Tarvelion.Patch", "PS2 Tarvelion 汉化补丁工具", "1.0.0"),
    ("decoder", "Tarvelion.Decoder", "xdelta3 解码器 (PS2 Tarvelion 汉化补丁工具)", "3.0.11"),
])
def test_both_programs_carry_the_manifest_and_their_version_information(
        programs, program, assembly, description, file_version):
    exe = programs[program]
    elements = list(ET.fromstring(pe.resource(exe, pe.RT_MANIFEST, 1)).iter())
    identity = next(e for e in elements if local(e.tag) == "assemblyIdentity")
    assert identity.get("name") == assembly
    levels = [e for e in elements if local(e.tag) == "requestedExecutionLevel"]
    assert [(e.get("level"), e.get("uiAccess")) for e in levels] == [("asInvoker", "false")]
    assert [e.text for e in elements if local(e.tag) == "longPathAware"] == ["true"]
    assert {e.get("Id") for e in elements if local(e.tag) == "supportedOS"} == SUPPORTED_OS
    strings = pe.version_strings(exe)
    assert strings["FileDescription"] == description
    assert strings["ProductName"] == "PS2 Tarvelion 汉化补丁工具"
    assert strings["FileVersion"] == file_version


# ------------------------------------------------------------------------ system imports

# The system functions the two programs may import, every one of them present on Windows 7
# SP1, the oldest Windows the patcher supports. Adding one is a decision, not a chore: check
# that Windows 7 SP1 has it (or raise the oldest supported Windows in the README), then list it.
# The last three kernel32 lines but one are for ending cut-short runs (a job object for the
# decoder, console events, the working folder's lock, the output's identity); the last one is
# the C++ runtime's clocks (winpthreads), for the spinner's timed wait between frames.
ALLOWED_IMPORTS = {
    "advapi32.dll": """
        AddAccessAllowedAceEx GetLengthSid GetTokenInformation InitializeAcl
        InitializeSecurityDescriptor OpenProcessToken SetSecurityDescriptorControl
        SetSecurityDescriptorDacl""",
    "bcrypt.dll": "BCryptGenRandom",
    "kernel32.dll": """
        AddVectoredExceptionHandler CloseHandle CreateDirectoryW CreateEventA CreateFileMappingW
        CreateFileW CreateProcessW CreateSemaphoreA DeleteCriticalSection DeleteFileW
        DeleteProcThreadAttributeList DuplicateHandle EnterCriticalSection FindClose
        FindFirstFileW FindNextFileW FormatMessageA FormatMessageW GetConsoleMode
        GetCurrentDirectoryW GetCurrentProcess GetCurrentProcessId GetCurrentThread
        GetCurrentThreadId GetExitCodeProcess GetFileAttributesExW GetFileAttributesW
        GetFileSizeEx GetFileType GetFullPathNameW GetHandleInformation GetLastError
        GetLocalTime GetModuleHandleW GetProcAddress GetProcessAffinityMask GetStartupInfoA
        GetStartupInfoW GetStdHandle GetSystemInfo GetSystemTimeAsFileTime GetTempPathW
        GetThreadContext GetThreadPriority GetTickCount64 InitializeCriticalSection
        InitializeProcThreadAttributeList IsDBCSLeadByteEx IsDebuggerPresent
        LeaveCriticalSection LoadLibraryW LocalFree MapViewOfFile MultiByteToWideChar
        OpenProcess OutputDebugStringA RaiseException ReadConsoleW ReadFile ReleaseSemaphore
        RemoveDirectoryW RemoveVectoredExceptionHandler ResetEvent ResumeThread
        RtlCaptureContext RtlLookupFunctionEntry RtlUnwindEx RtlVirtualUnwind SetEvent
        SetFilePointerEx SetLastError SetProcessAffinityMask SetThreadContext
        SetThreadPriority SetUnhandledExceptionFilter Sleep SuspendThread SystemTimeToFileTime
        TlsAlloc TlsGetValue TlsSetValue TryEnterCriticalSection UpdateProcThreadAttribute
        VirtualAlloc VirtualFree VirtualProtect VirtualQuery WaitForMultipleObjects
        WaitForSingleObject WideCharToMultiByte WriteConsoleW WriteFile __C_specific_handler
        AssignProcessToJobObject CreateEventW CreateJobObjectW CreateMutexW ExitProcess
        FlushConsoleInputBuffer GetFileInformationByHandle ReleaseMutex SetConsoleCtrlHandler
        SetFileInformationByHandle SetInformationJobObject TerminateJobObject TerminateProcess
        FileTimeToSystemTime GetModuleHandleA GetProcessTimes GetSystemTimeAdjustment
        GetThreadTimes QueryPerformanceCounter QueryPerformanceFrequency SetSystemTime""",
    # The C runtime every Windows since 2000 carries (mingw-w64's default, not a UCRT).
    "msvcrt.dll": """
        ___lc_codepage_func ___mb_cur_max_func __getmainargs __initenv __iob_func
        __set_app_type __setusermatherr __wgetmainargs __winitenv _acmdln _amsg_exit
        _beginthreadex _cexit _close _commode _endthreadex _errno _fmode _initterm _onexit _read
        _setjmp _snprintf _strdup _ultoa _vsnprintf _wcmdln abort calloc exit fflush fprintf
        fputc fputs free fwrite getenv islower isspace isupper localeconv longjmp malloc memchr
        memcmp memcpy memmove memset printf realloc setvbuf signal strchr strcmp strcpy strerror
        strlen strncmp strncpy strrchr strtol vfprintf wcslen wcsncmp""",
}


def imports(exe):
    """{dll (lower case): {function}} from the PE file's import tables, read by objdump. An
    import by ordinal shows as "#<ordinal>"."""
    objdump = shutil.which(OBJDUMP)
    assert objdump, f"{OBJDUMP} (Debian package binutils-mingw-w64-x86-64) is needed"
    text = subprocess.run([objdump, "-p", str(exe)], capture_output=True, text=True, check=True,
                          timeout=120).stdout
    delayed = re.search(r"Entry d ([0-9a-f]+) ([0-9a-f]+)\s+Delay Import Directory", text)
    assert delayed and int(delayed.group(2), 16) == 0, "delay-loaded imports are not read here"
    section = text[text.index("The Import Tables"):]
    section = section[:re.search(r"\n\S", section[1:]).start() + 1]
    table, dll = {}, None
    for line in section.splitlines():
        if m := re.match(r"\s*DLL Name: (\S+)", line):
            dll = table.setdefault(m.group(1).lower(), set())
        elif dll is not None and (m := re.match(r"\s+[0-9a-f]+\s+(\d+)\s+(\S+)$", line)):
            dll.add(f"#{m.group(1)}" if m.group(2) == "<none>" else m.group(2))
    return table


@pytest.mark.parametrize("program", ["patcher", "decoder"])
def test_imports_only_the_listed_system_functions(programs, program):
    table = imports(programs[program])
    assert "CreateFileW" in table.get("kernel32.dll", set()), table  # the reader sees the table
    allowed = {dll: set(names.split()) for dll, names in ALLOWED_IMPORTS.items()}
    unlisted = sorted(f"{dll}!{name}" for dll, names in table.items()
                      for name in names - allowed.get(dll, set()))
    assert unlisted == [], (f"{programs[program].name} imports system functions outside the "
                            f"list; is each on Windows 7 SP1?")
