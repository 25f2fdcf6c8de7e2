"""The command line of bench's Python scripts (imported by them, not run): a script's usage is its
docstring."""

import sys


def take_arguments(doc, count):
    """The script's `count` arguments; -h or --help prints the usage and ends the script, an
    option or a wrong count is refused with the usage (status 2)."""
    name = sys.argv[0].rsplit("/", 1)[-1]
    args = sys.argv[1:]
    if args in (["-h"], ["--help"]):
        print(doc.strip())
        sys.exit(0)
    option = next((a for a in args if a.startswith("-")), None)
    if option or len(args) != count:
        why = f"unknown option '{option}'" if option else f"takes {count} argument(s)"
        print(f"{name}: {why}\n\n{doc.strip()}", file=sys.stderr)
        sys.exit(2)
    return args
