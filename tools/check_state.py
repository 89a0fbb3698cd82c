#!/usr/bin/python3
"""The player, input and output modules keep no mutable state of their own.

Every object of the given archives or object files is read with
`objdump -t`: a variable in a writable section (.data, .bss and their
kinds, not the read-only .data.rel.ro of constant tables) is a fault unless
the list below names it. What stays is what a signal or exit handler must
reach, or a library loaded on demand; the state of a run lives in records
with one owner each, passed as parameters.

usage: check_state.py FILE...    (exit status 0 when nothing else is found)
"""
import re
import subprocess
import sys

# Demangled names (with the anonymous namespace left out) -> why they stay.
ALLOWED = {
    # Raised by signal handlers.
    "intflag": "the stop flag of the player's signal handlers",
    "remflag": "a front-end's stop (SIGUSR1)",
    "buffer_pid": "the buffer process the signal handlers stop",
    "player_pid": "the exit handler stops the buffer process from the player only",
    "buffer_intflag": "the buffer process's SIGINT",
    "usr1flag": "the buffer process's SIGUSR1",
    "resized": "SIGWINCH",
    # The terminal as the signal and exit handlers restore it.
    "key_mode_on": "the terminal restored by a signal",
    "key_mode_owner": "the terminal restored by a signal",
    "saved_tty_mode": "the terminal restored by a signal",
    "key_tty_mode": "the key mode set again after SIGCONT",
    "saved_tty_fd": "the terminal restored by a signal",
    # Libraries loaded on demand, and what takes their facts.
    "openssl": "libssl, loaded with the first https stream",
    "alsa": "libasound, loaded with the first device",
    "mpris::sd": "libsystemd, loaded with the first MPRIS server",
    "mpris::root_vtable": "takes the loaded libsystemd's format reference",
    "mpris::player_vtable": "takes the loaded libsystemd's format reference",
}
# load_library_once<T>'s record of the library, and its guard.
ALLOWED_PATTERNS = [re.compile(r"^(guard variable for )?load_library_once<[a-z_]+>\(.*\)::l$")]

WRITABLE = re.compile(r"^\.(data|bss)(\.|$)")
READ_ONLY = re.compile(r"^\.data\.rel\.ro(\.|$)")


def symbols(path):
    """(object, section, name) of every data symbol in writable memory."""
    out = subprocess.run(["objdump", "-t", "-C", path], check=True, capture_output=True, text=True).stdout
    member = path
    for line in out.splitlines():
        if "file format" in line:
            member = line.split(":")[0]
            continue
        # "OFFSET FLAGS O SECTION\tSIZE NAME"
        m = re.match(r"^[0-9a-f]+ (.{7}) (\S+)\t[0-9a-f]+ (.*)$", line)
        if not m or "O" not in m.group(1):
            continue
        section, name = m.group(2), m.group(3)
        if name.startswith(".hidden "):
            name = name[len(".hidden "):]
        if not WRITABLE.match(section) or READ_ONLY.match(section):
            continue
        # The compiler's exception tables, the sanitizers' own records.
        if name.startswith(("DW.ref.", "__odr_asan", "__asan_", "__tsan_", "__ubsan_", "__sancov_")):
            continue
        yield member, section, name


def allowed(name):
    plain = name.replace("(anonymous namespace)::", "")
    if plain.startswith("guard variable for ") and plain[len("guard variable for "):] in ALLOWED:
        return True
    return plain in ALLOWED or any(p.match(plain) for p in ALLOWED_PATTERNS)


def main(paths):
    faults = sorted({(m, s, n) for p in paths for m, s, n in symbols(p) if not allowed(n)})
    for member, section, name in faults:
        print("%s: %s in %s" % (member, name, section))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
