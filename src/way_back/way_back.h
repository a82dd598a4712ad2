// The run of a program that puts files back into the pair: the pair opened
// and held, what dead runs left settled first, then the files put into the
// space and the changed images replaced. korvane-insert and korvane-repack
// differ only in how the files go into the space.
#ifndef KORVANE_WAY_BACK_H
#define KORVANE_WAY_BACK_H

// korvane-insert and korvane-repack from the command line to the exit status.
int run_korvane_insert(int argc, char *argv[]);
int run_korvane_repack(int argc, char *argv[]);

#endif
