// Ordering of loosely typed values, for the checks and messages of alias
// validation: numbers compare by value across their kinds (false < 1.5 <
// 2 < a big integer), and a list of mixed values sorts in a fixed way.
//
// Pure and thread-safe.

#ifndef KORVANE_VALIDATOR_VALUE_ORDER_H_
#define KORVANE_VALIDATOR_VALUE_ORDER_H_

#include <vector>

#include "core/value.h"

namespace korvane {

// Booleans (as 0 and 1), integers of any size and floats.
bool is_number(const Value& value);

// Negative, zero or positive as `a` is below, equal to or above `b`.
// Precondition: both are numbers. NaN sorts after every other number and
// equal to itself, so the order stays total.
int compare_numbers(const Value& a, const Value& b);

// Sorts for display, stable: numbers by value first, then texts by code
// point, then every other value by its plain text form.
void sort_for_display(std::vector<Value>* values);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_VALUE_ORDER_H_
