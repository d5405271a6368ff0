# Shared by the scripts: package installation and build helpers. Sourced, not run.

# Debian packages the build, the service and the tests need.
VB_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-format
  libglib2.0-dev libcairo2-dev libfreetype-dev libjansson-dev libsystemd-dev libmicrohttpd-dev
  fonts-wqy-microhei
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus-daemon libnss-wrapper curl libcurl4-openssl-dev
  clang libclang-rt-14-dev
)

# Debian packages the 32-bit ARM cross build and its emulated tests need (see
# scripts/test-armhf); the :armhf ones need the armhf architecture (vb_enable_armhf).
VB_ARMHF_PACKAGES=(
  crossbuild-essential-armhf qemu-user file
  libglib2.0-dev:armhf libcairo2-dev:armhf libfreetype-dev:armhf libjansson-dev:armhf
  libsystemd-dev:armhf libmicrohttpd-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf libnss-wrapper:armhf libcurl4-openssl-dev:armhf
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
    "${sudo[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# vb_build DIR [cmake args...]: configure (once) and build.
vb_build() {
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    step "configuring $dir"
    cmake -S "$VB_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  fi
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
