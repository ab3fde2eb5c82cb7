#pragma once

// The passes a loaded graph goes through after its constants are folded and its weights packed: they fuse
// nodes into attention, layer-norm and chain nodes, move work into the branch that reads it, and plan when
// each value is freed, and the indexes they share with the loader's own fusions. Only NetRuntime's loader
// includes it.

#include "Dynamic/DynamicNetworkInternal.hpp"

#include <cstddef>
#include <unordered_map>

namespace oskel::net::detail::dynamic {

// How many nodes read each value. A graph's or the network's result counts as a thousand readers, so no
// rewrite takes it for an inner value.
std::unordered_map<int, int> readerCounts(const DynamicNetwork::Impl& impl);
// The index in g.nodes of the node writing each value.
std::unordered_map<int, std::size_t> producerIndex(const Subgraph& g);

void fuseAttention(DynamicNetwork::Impl& impl);
// These read impl.isConst, so they run once it is set.
void sinkIntoBranches(DynamicNetwork::Impl& impl);
void fuseLayerNorms(DynamicNetwork::Impl& impl);
void fuseChains(DynamicNetwork::Impl& impl);
void planReleases(DynamicNetwork::Impl& impl);
void dropUnread(DynamicNetwork::Impl& impl);
void readHeadsInPlace(DynamicNetwork::Impl& impl);
// After the chains are made and the attention's transposes are gone.
void markRangeReports(DynamicNetwork::Impl& impl);

} // namespace oskel::net::detail::dynamic
