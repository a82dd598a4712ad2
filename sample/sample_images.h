// The sample pair of disk images, written anew into the working directory
// or wherever the paths lead:
//
//   make_sample_images <first> <second>               a small sample
//   make_sample_images --worst-case <first> <second>  both slots full, 255 files
#ifndef KORVANE_SAMPLE_IMAGES_H
#define KORVANE_SAMPLE_IMAGES_H

// From the command line to the exit status.
int run_make_sample_images(int argc, char *argv[]);

#endif
