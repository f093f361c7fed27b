#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
set -euo pipefail
packages=(g++ clang make libboost-dev libssl-dev liburing-dev nlohmann-json3-dev libgtest-dev pkg-config
          libclang-rt-dev  # libFuzzer and the sanitizer runtimes for clang (make fuzz)
          chromium chromium-driver)  # the headless browser of the console's tests (tests/py/test_console.py)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# A Java runtime for the Spark that reads the lake in the tests: any java on
# the PATH will do, otherwise the distribution's default one.
if ! command -v java >/dev/null 2>&1; then
  dpkg-query -W -f='${Status}' default-jre-headless 2>/dev/null | grep -q "install ok installed" ||
    missing+=(default-jre-headless)
fi
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
