#!/usr/bin/env bash
# Writes the seed corpus for fuzz_record into the directory given (default:
# corpus-record/ beside this script): a byte that says beside which images
# the record lies, then the record, with @A @a @B @b for the states of the
# images and their copies and @E for the end line.
set -euo pipefail
dir=${1:-$(dirname "$0")/corpus-record}
mkdir -p "$dir"

header='korvane-insert pair record 3\n'
first='a.img.korvane-insert\0a.img\0@A @a\0'
second='b.img.korvane-insert\0b.img\0@B @b\0'

seed() { # seed NAME PART... (each part with printf's backslash escapes)
	name=$1
	shift
	printf '%b' "$@" >"$dir/$name"
}

seed whole-beside-both '\003' "$header" "$first" "$second" '@E'
seed whole-beside-the-first '\001' "$header" "$first" "$second" '@E'
seed whole-the-other-way '\002' "$header" "$second" "$first" '@E'
seed cut-short '\003' "$header" "$first" "$second"
seed one-entry '\003' "$header" "$first" '@E'
seed another-version '\003' 'korvane-insert pair record 1\n' "$first" "$second" '@E'
seed empty '\001'
