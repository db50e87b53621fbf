#!/usr/bin/env bash
# Builds the Debian package of the program: the release build (its own
# folder, build-release), stripped, in /usr/bin, with the applications menu
# entry and the icons, the copyright, the changelog made from the program's
# change history and a manual page, and Depends taken from the libraries it
# links; lintian finds no errors in it. No
# autostart entry: the program's own switch turns that on for each user.
#   ZM_UPDATE_KEY=<public key of the release> scripts/package.sh [OUTDIR]
# Prints the package's path. ZM_JOBS limits parallel compiles.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${ZM_UPDATE_KEY:-}" ]; then
  echo "задайте ZM_UPDATE_KEY: открытый ключ, которым подписаны обновления выпуска" >&2
  exit 2
fi
out="${1:-build-release}"
dir=build-release

# The key is passed every time: a key left in the cache by an earlier build
# (a test's throwaway one) never reaches a release by accident.
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF -DZM_BUILD_BENCH=OFF \
  -DZM_UPDATE_KEY="$ZM_UPDATE_KEY" >/dev/null
cmake --build "$dir" --target zenvir-mostin menu-entry ${ZM_JOBS:+-j "$ZM_JOBS"} >&2
scripts/check-release-key.sh "$dir/zenvir-mostin" >&2

name=zenvir-mostin
version="$("$dir/zenvir-mostin" -version)"
arch="$(dpkg --print-architecture)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/root"

domain="$(sed -n 's/^ZM_SERVICE_DOMAIN:STRING=//p' "$dir/CMakeCache.txt")"
maintainer="Зенвир Мостин <support@$domain>"
install -d "$root/usr/bin" "$root/DEBIAN"
strip --strip-all -o "$root/usr/bin/$name" "$dir/zenvir-mostin"
"$dir/tools/menu-entry/menu-entry" "$root" "/usr/bin/$name"
doc="$root/usr/share/doc/$name"
install -d "$doc" "$root/usr/share/man/man1" "$root/usr/share/lintian/overrides"
install -m 0644 packaging/deb/copyright "$doc/copyright"
scripts/deb-changelog.py src/releases/history.md "$name" "$maintainer" | gzip -9n >"$doc/changelog.gz"
gzip -9n <packaging/deb/zenvir-mostin.1 >"$root/usr/share/man/man1/$name.1.gz"
install -m 0644 packaging/deb/lintian-overrides "$root/usr/share/lintian/overrides/$name"
# What a package installs belongs to everyone to read, whatever the umask.
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" -type f -exec chmod 0644 {} +
chmod 0755 "$root/usr/bin/$name"

# dpkg-shlibdeps reads the package's name from a control file of a source tree.
mkdir -p "$work/src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/src/debian/control"
depends="$(cd "$work/src" && dpkg-shlibdeps -O "$root/usr/bin/$name" | sed -n 's/^shlibs:Depends=//p')"
if [ -z "$depends" ]; then
  echo "не удалось вычислить зависимости пакета" >&2
  exit 1
fi

cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: misc
Priority: optional
Description: связь рабочего места с кабинетом маркировки
 Мостин печатает задания этикеток из кабинета, читает торговые весы,
 обслуживает терминалы сбора данных и открывает страницу настроек
 на 127.0.0.1.
CONTROL

mkdir -p "$out"
deb="$out/${name}_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >&2
echo "$deb"
