// The page's one WebAssembly module: the four programs, which share their
// core, korvane-facts with the table's rules for the page, and the maker
// of the sample pair, each run by its own name as the first word of its
// command line.
#include "cut/extract.h"
#include "cut/map.h"
#include "facts.h"
#include "sample_images.h"
#include "way_back/way_back.h"

#include <cstring>

int main(int argc, char *argv[])
{
	const char *name = argc > 0 ? argv[0] : "";
	if (std::strcmp(name, "korvane-insert") == 0)
		return run_korvane_insert(argc, argv);
	if (std::strcmp(name, "korvane-map") == 0)
		return run_korvane_map(argc, argv);
	if (std::strcmp(name, "korvane-repack") == 0)
		return run_korvane_repack(argc, argv);
	if (std::strcmp(name, "korvane-facts") == 0)
		return run_korvane_facts(argc, argv);
	if (std::strcmp(name, "make_sample_images") == 0)
		return run_make_sample_images(argc, argv);
	return run_korvane(argc, argv);
}
