# Makes a cut file longer, as an edit that needs more room does: the demo's
# resize. Usage: cmake -DFILE=02.bin -DTEXT=... -P grow_a_file.cmake
file(APPEND "${FILE}" "${TEXT}\n")
