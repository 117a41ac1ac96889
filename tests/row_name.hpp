// SPDX-License-Identifier: MIT
//
// The name of a table row's test: the row's own name, its letters and digits
// kept and every other run of characters made one underscore, so that one
// row runs alone with --gtest_filter.

#ifndef VASTREL_TESTS_ROW_NAME_HPP
#define VASTREL_TESTS_ROW_NAME_HPP

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace harness {

template <typename Row>
std::string rowName(const testing::TestParamInfo<Row> &info)
{
	std::string name;
	for (const char c : info.param.name) {
		if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
			name += c;
		} else if (!name.empty() && name.back() != '_') {
			name += '_';
		}
	}
	while (!name.empty() && name.back() == '_') {
		name.pop_back();
	}
	return name;
}

} // namespace harness

#endif
