# Shared by the scripts: package installation and build helpers. Sourced, not run.

# Debian packages the build, the service and the tests need.
VB_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libglib2.0-dev libcairo2-dev libfreetype-dev libjansson-dev libsystemd-dev libmicrohttpd-dev
  fonts-wqy-microhei
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon libnss-wrapper curl libcurl4-openssl-dev
  clang libclang-rt-14-dev
  libmosquitto-dev libssl-dev mosquitto mosquitto-clients openssl
  libeigen3-dev
)

# scripts/callgrind-redraw counts the service's instructions with callgrind.
VB_PROFILE_PACKAGES=(valgrind)

# The browser test of the preview page drives Debian's chromium.
VB_BROWSER_PACKAGES=(chromium)

# Debian packages the 32-bit ARM cross build and its emulated tests need (see
# scripts/test-armhf); the :armhf ones need the armhf architecture (vb_enable_armhf).
VB_ARMHF_PACKAGES=(
  crossbuild-essential-armhf qemu-user file
  libglib2.0-dev:armhf libcairo2-dev:armhf libfreetype-dev:armhf libjansson-dev:armhf
  libsystemd-dev:armhf libmicrohttpd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libnss-wrapper:armhf libcurl4-openssl-dev:armhf
  libmosquitto-dev:armhf libssl-dev:armhf
)

step() { printf '==> %s\n' "$*"; }

# Installs the packages given that are not installed yet; `apt-get update` once, only when
# something is missing.
vb_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if ((${#missing[@]})); then
    step "installing ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=300 install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
}

# Node.js for the browser test: the machine's own when it has one, else Debian's.
vb_install_node() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    vb_install_missing nodejs npm
  fi
}

# The browser test's packages (playwright-core, no browser download: it drives Debian's
# chromium), installed exactly as locked.
vb_install_browser_test_deps() {
  local dir=$VB_ROOT/tests/browser
  if [ ! -d "$dir/node_modules/playwright-core" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules" ]; then
    step "installing the browser test's npm packages"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# vb_build DIR [cmake args...]: configure and build. Configuring every time is cheap and
# picks up test folders that appeared since the last run.
vb_build() {
  local dir=$1
  shift
  step "configuring $dir"
  cmake -S "$VB_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  step "building $dir"
  cmake --build "$dir"
}

# Adds armhf to dpkg's foreign architectures if it is not there yet. The next
# vb_install_missing then runs `apt-get update`, since the :armhf packages are missing.
vb_enable_armhf() {
  if [ "$(dpkg --print-architecture)" = armhf ] ||
    dpkg --print-foreign-architectures | grep -qx armhf; then
    return 0
  fi
  step "enabling the armhf architecture in dpkg"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" dpkg --add-architecture armhf
}
