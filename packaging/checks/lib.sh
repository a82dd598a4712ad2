# shellcheck shell=bash disable=SC2034 # used by the scripts that source it
# What the packaging checks share: the programs, from the build's one list of
# them, and the files that an install puts, as paths under the prefix.
read -r -a programs <<<"$(sed -n 's/^set(KORVANE_PROGRAMS \(.*\))$/\1/p' CMakeLists.txt)"
[ ${#programs[@]} -gt 0 ] || { echo "CMakeLists.txt lists no program" >&2; exit 1; }
installed_files=(bin/korvane bin/korvane-insert bin/korvane-map bin/korvane-repack share/doc/korvane/NEWS.gz
	share/doc/korvane/changelog.gz share/doc/korvane/copyright share/man/man1/korvane-insert.1.gz
	share/man/man1/korvane-map.1.gz share/man/man1/korvane-repack.1.gz share/man/man1/korvane.1.gz)
