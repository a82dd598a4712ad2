# shellcheck shell=bash
# What every CI script shares: installing only what is missing, the step
# headings, and the native build that the others compare against.
# Sourced by .ci/run and by each concern's ci script, which runs alone too.
set -euo pipefail
export LC_ALL=C
jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs} CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}

missing=()
need() { # need <command> <package>
	command -v "$1" >/dev/null 2>&1 || missing+=("$2")
}
need_package() { # need_package <package>
	dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed' || missing+=("$1")
}
# Installs what the need calls found missing; only root may, as CI runs.
install_missing() {
	((${#missing[@]})) || return 0
	mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
	if ((EUID != 0)); then
		echo "missing, install first: apt-get install -y ${missing[*]}" >&2
		exit 1
	fi
	step "installing what is missing: ${missing[*]}"
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
	missing=()
}

# Each step's heading; under .ci/run its start too, for the budget there.
step() {
	printf '\n== %s\n' "$*"
	[[ -z ${KORVANE_CI_STEPS:-} ]] || printf '%s %s\n' "$(date +%s)" "$*" >>"$KORVANE_CI_STEPS"
}

# The budget: the minutes each step took, from its start to the next one's,
# and the total, with the cores it had. Called once, as .ci/run ends.
print_budget() { # print_budget STARTS END
	printf '\n== the budget: minutes a step, on %s cores\n' "$(nproc)"
	awk -v end="$2" '
		function show(seconds, title) { printf "%6.1f  %s\n", seconds / 60, substr(title, 1, 100) }
		NR > 1 { show($1 - start, title) }
		NR == 1 { first = $1 }
		{ start = $1; title = $0; sub(/^[0-9]+ /, "", title) }
		END { if (NR) { show(end - start, title); show(end - first, "in all") } }' "$1"
}

# The release, from the one place that says it.
version=$(sed -n 's/^project(korvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "no version in CMakeLists.txt" >&2; exit 1; }

# The native build of the README, which the other concerns use for the
# sample images and for comparison; built here when a script runs alone.
native_build() {
	[[ -x build/korvane && -x build/sample/make_sample_images ]] && return 0
	cmake -S . -B build >/dev/null && cmake --build build >/dev/null
}
