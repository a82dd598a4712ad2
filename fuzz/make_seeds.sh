#!/usr/bin/env bash
# Writes the seed corpus for fuzz_walk into the directory given (default:
# corpus/ beside this script). Each seed is a 4-byte split point, a first
# image of 0x3000 bytes holding an offset table, and a short second image.
set -euo pipefail
dir=${1:-$(dirname "$0")/corpus}
mkdir -p "$dir"

be32() { # the four bytes of a big-endian number
	printf %b "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) \
		$(($1 >> 8 & 255)) $(($1 & 255)))"
}

seed() { # seed NAME ENTRY...
	name=$1
	shift
	{
		be32 $((0x3000))
		head -c $((0x2C00)) /dev/zero | tr '\000' 'k'
		for entry in "$@"; do be32 "$entry"; done
		head -c $((1024 - 4 * $#)) /dev/zero
		head -c 256 /dev/zero | tr '\000' 'v'
	} >"$dir/$name"
}

ascending=''
k=0
while [ $k -lt 256 ]; do
	ascending="$ascending $((0x100 + 16 * k))"
	k=$((k + 1))
done

seed gap-then-descent 0x10 0x20 0x20 0x30 0
seed zero-table
# The entries are meant to split into words.
# shellcheck disable=SC2086
seed ascending-255 $ascending
seed crossing-slots 0x2FF0 0x268010 0
seed end-of-space 0x4CFFF0 0x4D0000 0
seed end-past-space 0x10 0x4D0001
seed negative-start 0xFFFFFFF0 0x10
seed signed-descent 0x7FFFFFFF 0x80000000 0x10 0x20
printf 'short' >"$dir/short-image"
