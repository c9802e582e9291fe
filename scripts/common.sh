# Shared by the project's scripts: the build tools, the generator, a step banner.

step() { printf '\n==> %s\n' "$*"; }

# Installs what the build needs when a fresh machine lacks it (as root, from Debian's packages).
ensure_build_tools() {
    local missing=()
    command -v cmake >/dev/null || missing+=(cmake)
    command -v g++ >/dev/null || missing+=(g++)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v clang-format >/dev/null || missing+=(clang-format)
    [ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    if [ ${#missing[@]} -gt 0 ]; then
        if [ "$(id -u)" -ne 0 ]; then
            echo "missing build tools: ${missing[*]} (install them, e.g. with apt-get)" >&2
            exit 1
        fi
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# configure DIR [cmake options...]
configure() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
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
