# Shared by the project's scripts: installing what is missing, the build tools, the generator, a
# step banner.

step() { printf '\n==> %s\n' "$*"; }

# Where the package manager's output goes: its unpack and set-up lines are no one's business
# unless an install fails. test.sh names the file in its summary.
: "${OMBRIX_APT_LOG:=${TMPDIR:-/tmp}/ombrix-apt.log}"

# apt_install PACKAGE...: installs from Debian's packages, as root only, its output to
# OMBRIX_APT_LOG; on failure the end of that log is shown. Returns non-zero when it cannot.
apt_install() {
    [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null || return 1
    echo "installing $* (output in $OMBRIX_APT_LOG)"
    mkdir -p "$(dirname "$OMBRIX_APT_LOG")"
    if ! { [ -n "${ombrix_apt_updated:-}" ] || apt-get update; } >>"$OMBRIX_APT_LOG" 2>&1 ||
        ! DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$@" \
            >>"$OMBRIX_APT_LOG" 2>&1; then
        tail -n 20 "$OMBRIX_APT_LOG" >&2
        return 1
    fi
    ombrix_apt_updated=1
}

# tool_present COMMAND-OR-PATH: a command on the path, or a file that exists.
tool_present() {
    if [[ $1 == /* ]]; then
        [ -e "$1" ]
    else
        command -v "$1" >/dev/null
    fi
}

# ensure_tools COMMAND:PACKAGE...: installs the packages whose command (or, for a path, file) is
# missing, when it can; sets missing_tools to the packages still missing.
ensure_tools() {
    local wanted=() entry
    for entry in "$@"; do
        tool_present "${entry%%:*}" || wanted+=("${entry#*:}")
    done
    missing_tools=()
    [ ${#wanted[@]} -eq 0 ] && return 0
    apt_install "${wanted[@]}" || true
    for entry in "$@"; do
        tool_present "${entry%%:*}" || missing_tools+=("${entry#*:}")
    done
}

# What the build needs (the tests' GoogleTest aside): without it nothing can be built.
ensure_build_tools() {
    ensure_tools cmake:cmake g++:g++ ninja:ninja-build
    if [ ${#missing_tools[@]} -gt 0 ]; then
        echo "missing build tools: ${missing_tools[*]} (install them, e.g. with apt-get)" >&2
        exit 1
    fi
}

# configure DIR [cmake options...]; OMBRIX_WERROR, when set, is passed on.
configure() {
    local dir=$1
    shift
    local werror=()
    [ -z "${OMBRIX_WERROR:-}" ] || werror=(-DOMBRIX_WERROR="$OMBRIX_WERROR")
    cmake -S . -B "$dir" -G Ninja "${werror[@]}" "$@" >/dev/null
}

# make_data PATH SIZE: SIZE random bytes with no zero (no preamble can hide in them), no end mark
# 0x1A and no "i" or "I" that the loading tools would rewrite in the second byte.
make_data() {
    local path=$1 size=$2
    head -c $((size * 2 + 1024)) /dev/urandom | tr -d '\000\032iI' | head -c "$size" >"$path"
    [ "$(stat -c %s "$path")" -eq "$size" ]
}

# sim_pty SIM-OUT: the slave path of the first "PTY <path>" line that the sim writes to the file
# SIM-OUT, waiting 5 s at most; fails when none comes.
sim_pty() {
    local pty
    for _ in $(seq 100); do
        pty=$(awk '/^PTY /{print $2; exit}' "$1" 2>/dev/null)
        [ -n "$pty" ] && echo "$pty" && return 0
        sleep 0.05
    done
    return 1
}

# The test scripts' cases. check NAME FUNCTION ARGS...: runs one case and counts it in passed or
# failed; the function returns non-zero and sets reason (with fail) on failure. A failure line
# ends with check_files, where set, followed by the case's name ("see DIR/").
passed=0
failed=0
reason=""
check_files=""
check() {
    local name=$1
    shift
    reason=""
    if "$@"; then
        passed=$((passed + 1))
        echo "ok      $name"
    else
        failed=$((failed + 1))
        echo "FAILED  $name: $reason${check_files:+ (files in $check_files$name)}"
    fi
}
fail() {
    reason=$*
    return 1
}
