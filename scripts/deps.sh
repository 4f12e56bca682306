# Installs what building (and, with "test", testing) needs, if it is missing.
# Sourced by scripts/run and scripts/test; sets PYTHON for the tests.

need_debian() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

need_homebrew() {
  local missing=()
  for formula in "$@"; do
    brew list --versions "$formula" >/dev/null 2>&1 || missing+=("$formula")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v brew >/dev/null 2>&1; then
    echo "Homebrew is needed: see https://brew.sh, then run: brew install ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing with Homebrew: ${missing[*]}" >&2
  brew install "${missing[@]}"
}

# ensure_deps run|test
ensure_deps() {
  local profile=$1
  case "$(uname -s)" in
    Linux)
      if ! command -v apt-get >/dev/null 2>&1; then
        echo "Unknown Linux: install CMake, a C++20 compiler, OpenSSL 3 headers and GoogleTest by hand." >&2
        return 0
      fi
      need_debian cmake make g++ libssl-dev libedit-dev
      if [ "$profile" = test ]; then
        need_debian libgtest-dev python3 python3-cryptography clang libclang-rt-dev util-linux time tmux \
          g++-aarch64-linux-gnu qemu-user
        PYTHON=/usr/bin/python3
        FUZZ_CXX=clang++
      fi
      ;;
    Darwin)
      need_homebrew cmake openssl@3
      if [ "$profile" = test ]; then
        need_homebrew googletest python@3 cryptography tmux
        PYTHON=$(command -v python3)
        # Apple's clang has no libFuzzer; Homebrew's LLVM has.
        if [ -x "$(brew --prefix llvm 2>/dev/null)/bin/clang++" ]; then
          FUZZ_CXX="$(brew --prefix llvm)/bin/clang++"
        else
          echo "Skipping the fuzz tests: brew install llvm to run them." >&2
        fi
      fi
      ;;
    *)
      echo "Unsupported system $(uname -s): POSIX with CMake and OpenSSL 3 is needed." >&2
      ;;
  esac
}

ncpu() { getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2; }
