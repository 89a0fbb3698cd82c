# Sourced by the build scripts: installs the Debian packages that are missing.
# Usage: sorvan_install_packages PACKAGE...
sorvan_install_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" || return 1
}

SORVAN_BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libncurses-dev libasound2-dev libgtest-dev libssl-dev
                        nlohmann-json3-dev libsystemd-dev)
# What the tests use besides: stream encoders, a real proxy, canned servers,
# a terminal multiplexer, clang's fuzzer, certificates for the TLS tests,
# the manual page's formatter, a private session bus for MPRIS, and the
# Python package's build and tests (numpy, pybind11, pytest, Dask).
SORVAN_TEST_PACKAGES=(openssl shineenc libshine-dev libtwolame-dev tinyproxy socat tmux alsa-utils
                      python3 clang libclang-rt-14-dev groff-base
                      dbus-daemon dbus-bin
                      python3-dev python3-numpy pybind11-dev python3-pytest python3-distributed)
