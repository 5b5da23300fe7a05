#include "processor_groups.h"

#include <algorithm>

std::int32_t machine_number_of(const std::vector<std::int32_t>& group_sizes, GroupedProcessor processor) {
    std::int32_t number = processor.bit;
    for (std::size_t group = 0; group < processor.group && group < group_sizes.size(); ++group) {
        number += group_sizes[group];
    }
    return number;
}

bool grouped_processor_of(const std::vector<std::int32_t>& group_sizes, std::int32_t number,
                          GroupedProcessor& processor) {
    if (number < 0) return false;
    for (std::size_t group = 0; group < group_sizes.size(); ++group) {
        if (number < group_sizes[group]) {
            processor = {static_cast<std::uint16_t>(group), static_cast<std::uint8_t>(number)};
            return true;
        }
        number -= group_sizes[group];
    }
    return false;
}

std::vector<std::int32_t> numbered_in_order_of_appearance(const std::vector<long>& group_ids) {
    std::vector<long> seen;
    std::vector<std::int32_t> numbers;
    for (const long id : group_ids) {
        if (id == -1) {
            numbers.push_back(-1);
            continue;
        }
        auto known = std::find(seen.begin(), seen.end(), id);
        if (known == seen.end()) known = seen.insert(seen.end(), id);
        numbers.push_back(static_cast<std::int32_t>(known - seen.begin()));
    }
    return numbers;
}
