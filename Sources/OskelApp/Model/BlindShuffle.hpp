#pragma once

// The random order of the blind test's versions: a Fisher–Yates shuffle, with the generator left to the
// caller so tests can seed it.

#include <cstddef>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace oskel::BlindShuffle {

// Every order of `items` equally likely, given a uniform generator.
template <class T, class Generator> void shuffle(std::vector<T>& items, Generator& generator) {
    for (std::size_t i = items.size(); i > 1; --i) {
        std::uniform_int_distribution<std::size_t> pick(0, i - 1);
        std::swap(items[i - 1], items[pick(generator)]);
    }
}

// 0..count-1 in an order drawn from the system's random source.
inline std::vector<std::size_t> randomOrder(std::size_t count) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::random_device device;
    shuffle(order, device);
    return order;
}

} // namespace oskel::BlindShuffle
