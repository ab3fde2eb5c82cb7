// The rewrites a loaded graph goes through before it runs: attention, layer-norm and element-wise chain
// nodes, work moved into the one branch of an If that reads it, and the plan of when each value is freed.

#include "Loading/GraphRewrites.hpp"

namespace oskel::net::detail::dynamic {

std::unordered_map<int, int> readerCounts(const DynamicNetwork::Impl& impl) {
    std::unordered_map<int, int> readers;
    for (const auto& g : impl.graphs) {
        for (const auto& n : g.nodes)
            for (int s : n.in)
                if (s >= 0) ++readers[s];
        for (int s : g.outputs)
            readers[s] += 1000;
    }
    for (int s : impl.outputSlots)
        readers[s] += 1000;
    return readers;
}

std::unordered_map<int, std::size_t> producerIndex(const Subgraph& g) {
    std::unordered_map<int, std::size_t> producer;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
        for (int s : g.nodes[i].out)
            producer[s] = i;
    return producer;
}

namespace {

// The branch of g.nodes[i] (an If) that alone reads x's results, or -1.
int soleBranchReading(const DynamicNetwork::Impl& impl, const Subgraph& g, std::size_t i, const Node& x) {
    auto reads = [&](const Node& n) {
        for (int s : n.in)
            if (std::find(x.out.begin(), x.out.end(), s) != x.out.end()) return true;
        return false;
    };
    for (std::size_t k = 0; k < g.nodes.size(); ++k)
        if (k != i && reads(g.nodes[k])) return -1;
    for (int s : x.out)
        if (std::find(g.outputs.begin(), g.outputs.end(), s) != g.outputs.end() ||
            std::find(impl.outputSlots.begin(), impl.outputSlots.end(), s) != impl.outputSlots.end())
            return -1;
    const Node& branch = g.nodes[i];
    auto graphReads = [&](int index) {
        const auto& sub = impl.graphs[static_cast<std::size_t>(index)];
        for (const auto& n : sub.nodes)
            if (reads(n)) return true;
        for (int s : sub.outputs)
            if (std::find(x.out.begin(), x.out.end(), s) != x.out.end()) return true;
        return false;
    };
    const bool inThen = graphReads(branch.thenGraph), inElse = graphReads(branch.elseGraph);
    if (inThen == inElse) return -1;
    return inThen ? branch.thenGraph : branch.elseGraph;
}

// The fused node's inputs and each member's operands: an earlier member's value where one produced
// it, else the fused node's input (added once).
void wireChain(const Subgraph& g, const std::vector<std::size_t>& members, Node& fused, Chain& chain) {
    std::unordered_map<int, int> produced; // slot → member
    for (std::size_t m = 0; m < members.size(); ++m) {
        const Node& n = g.nodes[members[m]];
        std::vector<int> ops;
        for (int slot : n.in) {
            if (const auto p = produced.find(slot); p != produced.end()) {
                ops.push_back(p->second);
                continue;
            }
            auto e = std::find(fused.in.begin(), fused.in.end(), slot);
            if (e == fused.in.end()) e = fused.in.insert(fused.in.end(), slot);
            ops.push_back(-1 - static_cast<int>(e - fused.in.begin()));
        }
        produced[n.out[0]] = static_cast<int>(m);
        chain.operands.push_back(std::move(ops));
    }
}

// Finds Div → Erf → Add → Mul by the Div's dividend → Mul in a chain, each value read by the next alone.
void markGelu(Chain& c) {
    auto soleReader = [&](std::size_t member, Op op) -> int {
        int found = -1, count = 0;
        for (std::size_t k = 0; k < c.nodes.size(); ++k)
            for (int o : c.operands[k])
                if (o == static_cast<int>(member)) {
                    found = static_cast<int>(k);
                    ++count;
                }
        return count == 1 && c.nodes[static_cast<std::size_t>(found)].op == op ? found : -1;
    };
    for (std::size_t d = 0; d < c.nodes.size(); ++d) {
        if (c.nodes[d].op != Op::div || c.operands[d].size() != 2) continue;
        const int e = soleReader(d, Op::erf);
        const int a = e < 0 ? -1 : soleReader(static_cast<std::size_t>(e), Op::add);
        const int m = a < 0 ? -1 : soleReader(static_cast<std::size_t>(a), Op::mul);
        const int s = m < 0 ? -1 : soleReader(static_cast<std::size_t>(m), Op::mul);
        if (s < 0) continue;
        const auto& mul = c.operands[static_cast<std::size_t>(m)];
        const int x = c.operands[d][0];
        if ((mul[0] == a ? mul[1] : mul[0]) != x || x == static_cast<int>(d)) continue;
        c.gelu = {static_cast<int>(d), e, a, m, s};
        return;
    }
}

// Finds Product → Cast → Mul by a scalar → (Add of a bias) in a chain, each value read by the next
// alone (the operands' sizes are checked when it runs).
void markRescaledProduct(Chain& c) {
    auto readersOf = [&](std::size_t member) {
        std::vector<std::size_t> found;
        for (std::size_t k = 0; k < c.nodes.size(); ++k)
            for (int o : c.operands[k])
                if (o == static_cast<int>(member)) found.push_back(k);
        return found;
    };
    for (std::size_t p = 0; p < c.nodes.size(); ++p) {
        if (c.nodes[p].op != Op::matMulInteger) continue;
        const auto casts = readersOf(p);
        if (casts.size() != 1 || c.nodes[casts[0]].op != Op::cast) return;
        const auto muls = readersOf(casts[0]);
        if (muls.size() != 1 || c.nodes[muls[0]].op != Op::mul) return;
        c.product = static_cast<int>(p);
        c.cast = static_cast<int>(casts[0]);
        c.scale = static_cast<int>(muls[0]);
        const auto adds = readersOf(muls[0]);
        if (adds.size() == 1 && c.nodes[adds[0]].op == Op::add &&
            c.operands[adds[0]][0] != c.operands[adds[0]][1])
            c.bias = static_cast<int>(adds[0]);
        return;
    }
}

// Each group of member nodes (in graph order) becomes one chain node in its last member's place; the
// members are kept inside it.
void replaceWithChains(Subgraph& g, const std::vector<std::vector<std::size_t>>& groups, bool layerNorm) {
    if (groups.empty()) return;
    std::vector<bool> dead(g.nodes.size(), false);
    for (const auto& members : groups) {
        auto chain = std::make_shared<Chain>();
        chain->layerNorm = layerNorm;
        Node fused;
        fused.op = Op::chain;
        if (layerNorm) {
            fused.opType = "LayerNorm";
        } else {
            fused.opType = "Chain(";
            for (std::size_t m = 0; m < members.size(); ++m)
                fused.opType += (m ? "+" : "") + g.nodes[members[m]].opType;
            fused.opType += ")";
        }
        wireChain(g, members, fused, *chain);
        fused.name = g.nodes[members.back()].name;
        fused.out = g.nodes[members.back()].out;
        for (std::size_t m : members) {
            chain->nodes.push_back(std::move(g.nodes[m]));
            dead[m] = true;
        }
        if (!layerNorm) {
            markRescaledProduct(*chain);
            markGelu(*chain);
        }
        fused.chain = std::move(chain);
        dead[members.back()] = false;
        g.nodes[members.back()] = std::move(fused);
    }
    std::vector<Node> kept;
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
        if (!dead[i]) kept.push_back(std::move(g.nodes[i]));
    g.nodes = std::move(kept);
}

} // namespace

// MatMul(Q, Kᵀ) → Softmax over the last axis → MatMul(·, V) becomes one attention node reading Q, K, V
// (and the probabilities, used only if a caller asked for them; the first two nodes then run only then).
void fuseAttention(DynamicNetwork::Impl& impl) {
    std::unordered_map<int, int> readers;
    for (const auto& g : impl.graphs)
        for (const auto& n : g.nodes)
            for (int s : n.in)
                if (s >= 0) ++readers[s];
    for (auto& g : impl.graphs) {
        const std::unordered_map<int, std::size_t> producer = producerIndex(g);
        for (auto& n : g.nodes) {
            if (n.op != Op::matMul || n.transB || n.dequantB || n.in.size() != 2 || n.in[0] < 0) continue;
            // Back from the probabilities through reshapes (views that expose them); their shapes are
            // small integer work the attention node reads to check its layout.
            std::vector<int> specs;
            auto ps = producer.find(n.in[0]);
            while (ps != producer.end() && g.nodes[ps->second].op == Op::reshape &&
                   g.nodes[ps->second].in.size() == 2) {
                specs.insert(specs.begin(), g.nodes[ps->second].in[1]);
                ps = producer.find(g.nodes[ps->second].in[0]);
            }
            if (ps == producer.end() || g.nodes[ps->second].op != Op::softmax) continue;
            const Node& soft = g.nodes[ps->second];
            const auto pm = producer.find(soft.in.empty() ? -1 : soft.in[0]);
            if (pm == producer.end() || readers[soft.in[0]] != 1) continue;
            const Node& scores = g.nodes[pm->second];
            if (scores.op != Op::matMul || !scores.transB || scores.in.size() != 2) continue;
            n.op = Op::attention;
            n.axis = soft.axis;
            n.in = {scores.in[0], scores.in[1], n.in[1], n.in[0]};
            n.in.insert(n.in.end(), specs.begin(), specs.end());
        }
    }
}

// Work before an If whose results only one branch reads moves into that branch, so the other branch's
// calls skip it (the decoder quantises the encoder output on every call, but only its first call reads
// it).
void sinkIntoBranches(DynamicNetwork::Impl& impl) {
    for (std::size_t gi = 0; gi < impl.graphs.size(); ++gi) {
        bool moved = true;
        while (moved) {
            moved = false;
            auto& g = impl.graphs[gi];
            for (std::size_t i = 0; i < g.nodes.size() && !moved; ++i) {
                if (g.nodes[i].op != Op::branch) continue;
                for (std::size_t j = i; j-- > 0 && !moved;) {
                    if (g.nodes[j].op == Op::branch) continue;
                    const int target = soleBranchReading(impl, g, i, g.nodes[j]);
                    if (target < 0) continue;
                    Node x = std::move(g.nodes[j]);
                    Node& branch = g.nodes[i];
                    std::erase_if(branch.in, [&](int s) {
                        return std::find(x.out.begin(), x.out.end(), s) != x.out.end();
                    });
                    for (int s : x.in)
                        if (s >= 0 && std::find(branch.in.begin(), branch.in.end(), s) == branch.in.end())
                            branch.in.push_back(s);
                    auto& inner = impl.graphs[static_cast<std::size_t>(target)].nodes;
                    inner.insert(inner.begin(), std::move(x));
                    g.nodes.erase(g.nodes.begin() + static_cast<std::ptrdiff_t>(j));
                    moved = true;
                }
            }
        }
    }
}

// x − mean(x) → squared → mean → + ε → √ → deviation ÷ it → · γ → + β, each inner value read by the next
// steps alone, becomes one layer-norm chain node (the nodes kept, to run one by one when a caller asks
// for an inner value).
void fuseLayerNorms(DynamicNetwork::Impl& impl) {
    std::unordered_map<int, int> readers = readerCounts(impl);
    auto constant = [&](int slot) { return slot >= 0 && impl.isConst[static_cast<std::size_t>(slot)]; };
    for (auto& g : impl.graphs) {
        // The node after `from` that reads `slot`, when it is of type `op` with `arity` inputs.
        auto next = [&](std::size_t from, int slot, Op op, std::size_t arity) -> std::size_t {
            for (std::size_t k = from + 1; k < g.nodes.size(); ++k) {
                const Node& n = g.nodes[k];
                if (std::find(n.in.begin(), n.in.end(), slot) == n.in.end()) continue;
                return n.op == op && n.in.size() == arity && n.out.size() == 1 ? k : g.nodes.size();
            }
            return g.nodes.size();
        };
        const std::size_t none = g.nodes.size();
        std::vector<std::vector<std::size_t>> found;
        std::vector<bool> taken(g.nodes.size(), false);
        for (std::size_t i = 0; i < g.nodes.size(); ++i) {
            const Node& mean = g.nodes[i];
            auto lastAxisMean = [](const Node& n) {
                return n.op == Op::reduceMean && n.in.size() == 1 && n.out.size() == 1 && n.keepDims &&
                       n.hasAxes && n.ints.size() == 1;
            };
            if (taken[i] || !lastAxisMean(mean) || mean.in[0] < 0 || readers[mean.out[0]] != 1) continue;
            const int x = mean.in[0];
            const std::size_t sub = next(i, mean.out[0], Op::sub, 2);
            if (sub == none || g.nodes[sub].in != std::vector<int>{x, mean.out[0]}) continue;
            const int d = g.nodes[sub].out[0];
            if (readers[d] != 2) continue;
            const std::size_t pow = next(sub, d, Op::pow, 2);
            if (pow == none || g.nodes[pow].in[0] != d || !constant(g.nodes[pow].in[1])) continue;
            const Tensor& two = impl.constants[static_cast<std::size_t>(g.nodes[pow].in[1])];
            if (two.type() != ElementType::float32 || two.size() != 1 || two.data<float>()[0] != 2.0f)
                continue;
            const int squares = g.nodes[pow].out[0];
            std::size_t variance = none;
            for (std::size_t k = pow + 1; k < g.nodes.size() && variance == none; ++k)
                if (std::find(g.nodes[k].in.begin(), g.nodes[k].in.end(), squares) != g.nodes[k].in.end())
                    variance =
                        lastAxisMean(g.nodes[k]) && g.nodes[k].ints == mean.ints ? k : g.nodes.size() + 1;
            if (variance >= none || readers[squares] != 1 || readers[g.nodes[variance].out[0]] != 1) continue;
            const std::size_t eps = next(variance, g.nodes[variance].out[0], Op::add, 2);
            if (eps == none || g.nodes[eps].in[0] != g.nodes[variance].out[0] ||
                readers[g.nodes[eps].out[0]] != 1)
                continue;
            const std::size_t root = next(eps, g.nodes[eps].out[0], Op::sqrt, 1);
            if (root == none || readers[g.nodes[root].out[0]] != 1) continue;
            const std::size_t div = next(root, g.nodes[root].out[0], Op::div, 2);
            if (div == none || g.nodes[div].in != std::vector<int>{d, g.nodes[root].out[0]} ||
                readers[g.nodes[div].out[0]] != 1)
                continue;
            const std::size_t scale = next(div, g.nodes[div].out[0], Op::mul, 2);
            if (scale == none || g.nodes[scale].in[0] != g.nodes[div].out[0] ||
                readers[g.nodes[scale].out[0]] != 1)
                continue;
            const std::size_t shift = next(scale, g.nodes[scale].out[0], Op::add, 2);
            if (shift == none || g.nodes[shift].in[0] != g.nodes[scale].out[0]) continue;
            found.push_back({i, sub, pow, variance, eps, root, div, scale, shift});
            for (std::size_t m : found.back())
                taken[m] = true;
        }
        replaceWithChains(g, found, true);
    }
}

// Runs of element-wise nodes whose inner values only the run reads become one chain node, placed where
// its last node was (its other inputs are all made before that).
void fuseChains(DynamicNetwork::Impl& impl) {
    auto elementwise = [](const Node& n) {
        switch (n.op) {
        case Op::add:
        case Op::sub:
        case Op::mul:
        case Op::div:
        case Op::pow:
            return n.in.size() == 2 && n.out.size() == 1 && n.in[0] >= 0 && n.in[1] >= 0;
        case Op::erf:
        case Op::sqrt:
            return n.in.size() == 1 && n.out.size() == 1 && n.in[0] >= 0;
        case Op::cast:
            return n.in.size() == 1 && n.out.size() == 1 && n.in[0] >= 0 && n.to == ElementType::float32;
        default:
            return false;
        }
    };
    std::unordered_map<int, int> readers = readerCounts(impl);
    for (auto& g : impl.graphs) {
        std::vector<bool> taken(g.nodes.size(), false);
        std::vector<std::vector<std::size_t>> chains;
        for (std::size_t i = 0; i < g.nodes.size(); ++i) {
            if (taken[i] || !elementwise(g.nodes[i])) continue;
            std::vector<std::size_t> members = {i};
            // Follow the last member's first reader while it is element-wise.
            while (true) {
                const int o = g.nodes[members.back()].out[0];
                std::size_t next = g.nodes.size();
                for (std::size_t k = members.back() + 1; k < g.nodes.size() && next == g.nodes.size(); ++k)
                    if (std::find(g.nodes[k].in.begin(), g.nodes[k].in.end(), o) != g.nodes[k].in.end())
                        next = k;
                if (next == g.nodes.size() || taken[next] || !elementwise(g.nodes[next])) break;
                members.push_back(next);
            }
            // Drop members from the end until every inner value is read by members alone.
            auto closed = [&] {
                for (std::size_t m = 0; m + 1 < members.size(); ++m) {
                    const int o = g.nodes[members[m]].out[0];
                    int inside = 0;
                    for (std::size_t r : members)
                        inside += static_cast<int>(std::count(g.nodes[r].in.begin(), g.nodes[r].in.end(), o));
                    if (inside != readers[o]) return false;
                }
                return true;
            };
            while (members.size() >= 2 && !closed())
                members.pop_back();
            if (members.size() < 2) continue;
            for (std::size_t m : members)
                taken[m] = true;
            chains.push_back(std::move(members));
        }
        // Nodes that only feed a chain join it too (an int32 product's Cast, when the chain began at the
        // product of the two scales, which comes first); members stay in graph order.
        for (auto& members : chains) {
            for (bool grew = true; grew;) {
                grew = false;
                for (std::size_t i = members.back(); i-- > 0 && !grew;) {
                    if (taken[i] || !elementwise(g.nodes[i])) continue;
                    const int o = g.nodes[i].out[0];
                    int inside = 0;
                    for (std::size_t r : members)
                        inside += static_cast<int>(std::count(g.nodes[r].in.begin(), g.nodes[r].in.end(), o));
                    if (inside == 0 || inside != readers[o]) continue;
                    members.insert(std::upper_bound(members.begin(), members.end(), i), i);
                    taken[i] = true;
                    grew = true;
                }
            }
        }
        // An 8-bit product with its weights packed, read by the chain's Cast alone, joins the chain.
        for (auto& members : chains) {
            for (std::size_t m = 0; m < members.size(); ++m) {
                const Node& cast = g.nodes[members[m]];
                if (cast.op != Op::cast) continue;
                std::size_t p = members[m];
                while (p-- > 0)
                    if (g.nodes[p].out.size() == 1 && g.nodes[p].out[0] == cast.in[0]) break;
                if (p >= members[m]) continue;
                const Node& product = g.nodes[p];
                if (product.op != Op::matMulInteger || !product.packed || readers[cast.in[0]] != 1 ||
                    taken[p])
                    continue;
                members.insert(std::upper_bound(members.begin(), members.end(), p), p);
                taken[p] = true;
                break;
            }
        }
        replaceWithChains(g, chains, false);
    }
}

// Each graph frees a value it defines once its last reader in that graph has run.
void planReleases(DynamicNetwork::Impl& impl) {
    for (auto& g : impl.graphs) {
        std::unordered_map<int, std::size_t> last;
        for (std::size_t i = 0; i < g.nodes.size(); ++i) {
            for (int s : g.nodes[i].out)
                last.emplace(s, i);
            for (int s : g.nodes[i].in)
                if (s >= 0) last[s] = i;
        }
        for (int s : g.outputs)
            last.erase(s);
        for (const auto& [slot, i] : last)
            if (!impl.isConst[static_cast<std::size_t>(slot)]) g.nodes[i].release.push_back(slot);
    }
    // Outer values are freed by the graph that defines them (captures count as reads of the If).
    for (auto& g : impl.graphs) {
        std::vector<bool> mine(impl.constants.size(), false);
        for (const auto& n : g.nodes)
            for (int s : n.out)
                mine[static_cast<std::size_t>(s)] = true;
        for (std::size_t s : std::vector<std::size_t>(impl.inputSlots.begin(), impl.inputSlots.end()))
            if (&g == &impl.graphs[0]) mine[s] = true;
        for (auto& n : g.nodes)
            std::erase_if(n.release, [&](int s) { return !mine[static_cast<std::size_t>(s)]; });
    }
}

// Constants no node reads (a weight table only used to fold another) are let go.
void dropUnread(DynamicNetwork::Impl& impl) {
    std::vector<bool> read(impl.constants.size(), false);
    for (const auto& g : impl.graphs) {
        for (const auto& n : g.nodes)
            for (int s : n.in)
                if (s >= 0) read[static_cast<std::size_t>(s)] = true;
        for (int s : g.outputs)
            read[static_cast<std::size_t>(s)] = true;
    }
    for (int s : impl.outputSlots)
        read[static_cast<std::size_t>(s)] = true;
    // A dropped slot keeps its name; asking for it is answered as "not computed".
    for (std::size_t s = 0; s < impl.constants.size(); ++s)
        if (!read[s] && impl.isConst[s]) {
            impl.constants[s] = Tensor();
            impl.isConst[s] = false;
        }
}

// A DynamicQuantizeLinear reading the value of a chain (a layer norm, a GELU) or an attention, through
// reshapes or not, takes its range from that step, which gathers it while each block of rows is in cache.
void markRangeReports(DynamicNetwork::Impl& impl) {
    for (auto& g : impl.graphs) {
        const std::unordered_map<int, std::size_t> producer = producerIndex(g);
        for (auto& n : g.nodes) {
            if (n.op != Op::dynamicQuantizeLinear || n.in.empty()) continue;
            auto p = producer.find(n.in[0]);
            while (p != producer.end() && g.nodes[p->second].op == Op::reshape &&
                   !g.nodes[p->second].in.empty())
                p = producer.find(g.nodes[p->second].in[0]);
            if (p == producer.end()) continue;
            Node& writer = g.nodes[p->second];
            if ((writer.op != Op::chain && writer.op != Op::attention) || writer.out.size() != 1) continue;
            writer.reportsRange = true;
            n.rangeOf = writer.out[0];
        }
    }
}

// Attention whose Q, K and V each come from a Transpose of axes 1 and 2 (one matrix per head out of rows
// holding all heads) and a Reshape, and whose result goes through a Reshape and that Transpose back, reads
// and writes the rows as they lie: the four transposes, each a pass over a layer's values, no longer run.
void readHeadsInPlace(DynamicNetwork::Impl& impl) {
    std::unordered_map<int, int> readers = readerCounts(impl);
    auto swapsHeads = [](const Node& n) {
        return n.op == Op::transpose && n.in.size() == 1 && n.out.size() == 1 &&
               n.ints == std::vector<std::int64_t>{0, 2, 1, 3};
    };
    auto isReshape = [](const Node& n) {
        return n.op == Op::reshape && n.in.size() == 2 && n.in[0] >= 0 && n.in[1] >= 0 && n.out.size() == 1;
    };
    for (auto& g : impl.graphs) {
        std::unordered_map<int, std::size_t> producer, reader;
        for (std::size_t i = 0; i < g.nodes.size(); ++i) {
            for (int s : g.nodes[i].out)
                producer[s] = i;
            for (int s : g.nodes[i].in)
                reader[s] = i;
        }
        std::vector<bool> dead(g.nodes.size(), false);
        std::vector<std::pair<std::size_t, std::size_t>> moves; // attention node, the place it moves to
        for (std::size_t ai = 0; ai < g.nodes.size(); ++ai) {
            Node& a = g.nodes[ai];
            if (a.op != Op::attention || a.in.size() < 3 || a.out.size() != 1) continue;
            for (std::size_t k = 0; k < 3; ++k) {
                const int value = a.in[k];
                const auto r = producer.find(value);
                if (r == producer.end() || !isReshape(g.nodes[r->second])) continue;
                const std::size_t ri = r->second;
                const auto t = producer.find(g.nodes[ri].in[0]);
                if (t == producer.end() || readers[g.nodes[ri].in[0]] != 1 ||
                    !swapsHeads(g.nodes[t->second]) || g.nodes[t->second].in[0] < 0)
                    continue;
                const int x = g.nodes[t->second].in[0], spec = g.nodes[ri].in[1];
                a.in[k] = x;
                a.heads[k] = static_cast<int>(a.in.size());
                a.in.push_back(spec);
                --readers[value];
                ++readers[x];
                ++readers[spec];
                // A Shape of the value is worked out from x's; other readers (the scores and softmax kept for
                // a caller who asks for the probabilities) still read the value, made only when needed.
                for (auto& shape : g.nodes)
                    if (shape.op == Op::shape && shape.in.size() == 1 && shape.in[0] == value) {
                        shape.in = {x, spec};
                        shape.heads[0] = 1;
                        --readers[value];
                        readers[x] += 1;
                        readers[spec] += 1;
                    }
                if (readers[value] == 0) dead[ri] = dead[t->second] = true;
            }
            const int o = a.out[0];
            const auto r = reader.find(o);
            if (r == reader.end() || readers[o] != 1 || !isReshape(g.nodes[r->second]) ||
                g.nodes[r->second].in[0] != o)
                continue;
            const Node& reshape = g.nodes[r->second];
            const auto t = reader.find(reshape.out[0]);
            if (t == reader.end() || readers[reshape.out[0]] != 1 || !swapsHeads(g.nodes[t->second]))
                continue;
            a.heads[3] = static_cast<int>(a.in.size());
            a.in.push_back(reshape.in[1]);
            a.out = g.nodes[t->second].out;
            dead[r->second] = true;
            // The Reshape's shape may be computed after the attention: it runs where the Transpose did.
            moves.emplace_back(ai, t->second);
        }
        for (const auto& [from, to] : moves) {
            g.nodes[to] = std::move(g.nodes[from]);
            dead[from] = true;
        }
        std::vector<Node> kept;
        for (std::size_t i = 0; i < g.nodes.size(); ++i)
            if (!dead[i]) kept.push_back(std::move(g.nodes[i]));
        g.nodes = std::move(kept);
    }
}

} // namespace oskel::net::detail::dynamic
