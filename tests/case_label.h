// How a table of cases names its tests: by each case's label.
#ifndef KORVANE_TESTS_CASE_LABEL_H
#define KORVANE_TESTS_CASE_LABEL_H

#include <string>

#include <gtest/gtest.h>

struct case_label {
	template <typename Case>
	std::string operator()(const testing::TestParamInfo<Case> &info) const
	{
		return info.param.label;
	}
};

#endif
