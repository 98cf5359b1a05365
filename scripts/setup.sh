# Sourced by run.sh (`source scripts/setup.sh run`), bench/run (`bench`) and test.sh (`test`):
# installs what that needs on a Debian 12 machine, and is quick when everything is already
# there. Without an argument it installs everything.
set -euo pipefail

# Building and running the program.
MURVA_RUN_PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev
  libbrotli-dev libicu-dev
  xvfb
)
# The benchmarks' loopback fakes, the window's driver, and Chromium for the screens' record.
MURVA_BENCH_PACKAGES=(libcpp-httplib-dev webkit2gtk-driver chromium)
# The tests: the clang builds with their sanitizer runtimes, the test frameworks, the window and
# browser tests' drivers (and a hand on the window: xdotool hides and shows it), the private
# loopback's recorder, the package and its checks.
MURVA_TEST_PACKAGES=(
  clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libcpp-httplib-dev ccache
  x11-utils xdotool webkit2gtk-driver dbus-daemon chromium minisign openssl tcpdump iproute2
  dpkg-dev file desktop-file-utils appstream
)

murva_setup() {
  local wanted=("${MURVA_RUN_PACKAGES[@]}")
  set -- "${1:-all}"
  case $1 in
    run) ;;
    bench) wanted+=("${MURVA_BENCH_PACKAGES[@]}") ;;
    test) wanted+=("${MURVA_TEST_PACKAGES[@]}") ;;
    all) wanted+=("${MURVA_BENCH_PACKAGES[@]}" "${MURVA_TEST_PACKAGES[@]}") ;;
    *) echo "setup: no set '$1' (run, bench, test)" >&2; return 2 ;;
  esac
  local missing=()
  local pkg
  for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  # Node.js may come from elsewhere than Debian (with its own npm): only its absence counts.
  command -v node >/dev/null 2>&1 || missing+=(nodejs)
  command -v npm >/dev/null 2>&1 || missing+=(npm)
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" >/dev/null
  fi
  # npm ci only when the lock file changed since the last install, or when the tests or the
  # benchmarks need the development packages (the browser driver) that an install for running
  # left out.
  local stamp=node_modules/.murva-lock.sha256
  local lock have=""
  lock=$(sha256sum package-lock.json | cut -d' ' -f1)
  [ ! -f "$stamp" ] || have=$(cat "$stamp")
  if [ "$1" = run ]; then
    if [ "$have" != "$lock runtime" ] && [ "$have" != "$lock all" ]; then
      echo "setup: npm ci --omit=dev"
      npm ci --omit=dev --no-audit --no-fund --loglevel=error
      echo "$lock runtime" >"$stamp"
    fi
  elif [ "$have" != "$lock all" ]; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    echo "$lock all" >"$stamp"
  fi
}

murva_setup "$@"
