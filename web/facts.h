// The page's own program, korvane-facts: the table's rules as fields.
#ifndef KORVANE_WEB_FACTS_H
#define KORVANE_WEB_FACTS_H

// From the command line to the exit status.
int run_korvane_facts(int argc, char *argv[]);

#endif
