// How a table of cases names its tests: by each case's label.
#ifndef KORVANE_TESTS_CASE_LABEL_H
#define KORVANE_TESTS_CASE_LABEL_H

#include <ostream>
#include <string>

#include <gtest/gtest.h>

// Names a table's case by its label in gtest's messages too; written in the
// case's own namespace, where gtest looks for it.
#define PRINTS_ITS_LABEL(type)                                                                     \
	void PrintTo(const type &c, std::ostream *os)                                              \
	{                                                                                          \
		*os << c.label;                                                                    \
	}

struct case_label {
	template <typename Case>
	std::string operator()(const testing::TestParamInfo<Case> &info) const
	{
		return info.param.label;
	}
};

#endif
