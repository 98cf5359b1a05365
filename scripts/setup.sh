# Sourced by run.sh and test.sh: installs what the build, the program and the tests need on a
# Debian 12 machine, and is quick when everything is already there.
set -euo pipefail

MURVA_APT_PACKAGES=(
  cmake ninja-build g++ pkg-config clang-14 clang-tidy-14 libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev nlohmann-json3-dev libsodium-dev
  libbrotli-dev libicu-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  xvfb xauth x11-utils webkit2gtk-driver dbus-daemon chromium minisign openssl ccache tcpdump
)

murva_setup() {
  local missing=()
  local pkg
  for pkg in "${MURVA_APT_PACKAGES[@]}"; do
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
  # npm ci only when the lock file changed since the last install.
  local stamp=node_modules/.murva-lock.sha256
  local want
  want=$(sha256sum package-lock.json | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    echo "setup: npm ci"
    npm ci --no-audit --no-fund --loglevel=error
    echo "$want" > "$stamp"
  fi
}

murva_setup
