# Installs what building (and, with "test", testing) needs, if it is missing.
# Sourced by scripts/run and scripts/test. Sets PYTHON (a python3 that has
# the cryptography package), FUZZ_CXX (a clang with libFuzzer, or empty) and
# LIBCXX_GTEST (GoogleTest sources for a libc++ build, or empty).

PYTHON=python3
FUZZ_CXX=
LIBCXX_GTEST=

# Says what to install and stops, for when this script cannot do it itself.
cannot_install() {
  echo "Missing: $1" >&2
  echo "Install it, then run this command again:" >&2
  echo "    $2" >&2
  exit 1
}

need_debian() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null 2>&1 ||
      cannot_install "${missing[*]}" "su -c 'apt-get install ${missing[*]}'   (as root; this user has no sudo)"
    sudo=(sudo)
  fi
  echo "Installing: ${missing[*]}" >&2
  if ! { "${sudo[@]}" apt-get update -qq &&
         DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    cannot_install "${missing[*]}" "sudo apt-get install ${missing[*]}"
  fi
}

need_homebrew() {
  local missing=()
  command -v brew >/dev/null 2>&1 ||
    cannot_install "Homebrew" "/bin/bash -c \"\$(curl -fsSL https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\"   (see https://brew.sh), then: brew install $*"
  for formula in "$@"; do
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing with Homebrew: ${missing[*]}" >&2
  brew install "${missing[@]}" || cannot_install "${missing[*]}" "brew install ${missing[*]}"
}

# The first python3 that can import cryptography.fernet: Homebrew's
# cryptography formula serves only Homebrew's python, and macOS's own
# /usr/bin/python3 has none.
pick_python() {
  local candidates=()
  if command -v brew >/dev/null 2>&1; then
    candidates+=("$(brew --prefix)/bin/python3")
    for py in "$(brew --prefix)"/opt/python@3*/bin/python3; do candidates+=("$py"); done
  fi
  candidates+=("$(command -v python3 2>/dev/null)" /usr/bin/python3 /usr/local/bin/python3)
  for py in "${candidates[@]}"; do
    [ -n "$py" ] && [ -x "$py" ] && "$py" -c 'import cryptography.fernet' 2>/dev/null && { PYTHON=$py; return 0; }
  done
  cannot_install "a python3 with the cryptography package" "$1"
}

# ensure_deps run|test
ensure_deps() {
  local profile=$1
  case "$(uname -s)" in
    Linux)
      command -v apt-get >/dev/null 2>&1 ||
        cannot_install "a Debian-like system (apt-get)" \
          "your package manager's CMake, a C++20 compiler, OpenSSL 3, libedit and utf8proc headers (and GoogleTest, nlohmann-json, tmux, python3-cryptography for the tests)"
      need_debian cmake make g++ libssl-dev libedit-dev libutf8proc-dev
      if [ "$profile" = test ]; then
        need_debian libgtest-dev googletest nlohmann-json3-dev python3 python3-cryptography clang \
          libclang-rt-dev libc++-dev libc++abi-dev util-linux time tmux strace yamllint \
          g++-aarch64-linux-gnu qemu-user libbsd-dev libncurses-dev
        pick_python "sudo apt-get install python3-cryptography"
        FUZZ_CXX=clang++
        LIBCXX_GTEST=/usr/src/googletest
      fi
      ;;
    Darwin)
      need_homebrew cmake openssl@3 utf8proc
      if [ "$profile" = test ]; then
        need_homebrew googletest nlohmann-json cryptography tmux yamllint
        pick_python "brew install cryptography"
        # Apple's clang has no libFuzzer; Homebrew's LLVM has.
        if [ -x "$(brew --prefix llvm 2>/dev/null)/bin/clang++" ]; then
          FUZZ_CXX="$(brew --prefix llvm)/bin/clang++"
        else
          echo "Skipping the fuzz tests: brew install llvm to run them." >&2
        fi
      fi
      ;;
    *)
      cannot_install "a supported system" "CMake, a C++20 compiler, OpenSSL 3, libedit and utf8proc by hand (Debian and macOS are supported)"
      ;;
  esac
}

ncpu() { getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2; }
