// The builder's last step: drops kernels nothing reads, runs lone Relus inside the kernel before them, and
// lays out the arena (best-fit reuse of freed buffers), the per-stream state and the scratch space.

#include "Streaming/NetworkBuilder.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <vector>

namespace oskel::net::detail {

// A Relu whose input is read by nothing else (not even as a graph output) runs inside the kernel that
// produced it, in that kernel's buffer; the Relu's output becomes another name for it.
void Builder::fuseRelus() {
    auto& impl = *impl_;
    auto& kernels = impl.kernels;
    const std::size_t nv = impl.values.size();
    auto rootOf = [&](int id) { return impl.values[static_cast<std::size_t>(id)].root; };
    // readers counts, for each root, how many kernel inputs read it. producer maps each output
    // value id to the index of the kernel that writes it.
    std::vector<int> readers(nv, 0), producer(nv, -1);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        // Negative ids (absent inputs) and constants are not counted as readers.
        for (int i : kernels[k]->inputs)
            if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst)
                ++readers[static_cast<std::size_t>(rootOf(i))];
        for (int o : kernels[k]->outputs)
            producer[static_cast<std::size_t>(o)] = static_cast<int>(k);
    }
    // Graph outputs and inputs each add 2, so a root that is also an output or input never has
    // exactly one reader and is never fused. For example, a value read by one kernel that is also
    // an output counts 3.
    for (int id : impl.outputIds)
        if (!impl.values[static_cast<std::size_t>(id)].isConst)
            readers[static_cast<std::size_t>(rootOf(id))] += 2;
    for (int id : impl.inputIds)
        readers[static_cast<std::size_t>(rootOf(id))] += 2;
    std::vector<bool> drop(kernels.size(), false);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
        Kernel& relu = *kernels[k];
        if (!relu.isRelu() || relu.inputs.size() != 1 || relu.inputs[0] < 0 || relu.outputs.size() != 1)
            continue;
        if (impl.values[static_cast<std::size_t>(relu.inputs[0])].isConst) continue;
        const int source = rootOf(relu.inputs[0]);
        const int from = producer[static_cast<std::size_t>(source)];
        // The source needs exactly one reader, which is this Relu. It must also have a producer,
        // and that producer must not itself have been dropped as a fused Relu.
        if (readers[static_cast<std::size_t>(source)] != 1 || from < 0 ||
            drop[static_cast<std::size_t>(from)])
            continue;
        // fuseRelu() is tried last, after the cheaper checks. When it returns false, the Relu
        // stays as its own kernel.
        if (kernels[static_cast<std::size_t>(from)]->outputs.size() != 1 ||
            !kernels[static_cast<std::size_t>(from)]->fuseRelu())
            continue;
        const int result = relu.outputs[0];
        // Every non-constant value rooted at the Relu's output, aliases of it included, is
        // re-rooted onto source, so the later planning sees one buffer.
        for (auto& v : impl.values)
            if (!v.isConst && v.root == result) v.root = source;
        drop[k] = true;
    }
    // Compaction keeps the surviving kernels in their original order.
    std::vector<std::unique_ptr<Kernel>> kept;
    for (std::size_t k = 0; k < kernels.size(); ++k)
        if (!drop[k]) kept.push_back(std::move(kernels[k]));
    kernels = std::move(kept);
}

void Builder::plan() {
    auto& impl = *impl_;
    // The values move into impl, and the builder's own values_ is no longer used.
    impl.values = std::move(values_);
    auto& kernels = impl.kernels;
    const std::size_t nv = impl.values.size();
    auto rootOf = [&](int id) { return impl.values[static_cast<std::size_t>(id)].root; };

    // Drop kernels nothing needs.
    std::vector<bool> needed(nv, false);
    for (int id : impl.outputIds)
        needed[static_cast<std::size_t>(id)] = true;
    // Aliases make their source needed.
    std::vector<bool> keep(kernels.size(), false);
    // A single backward pass marks a producer as live only when a kernel after it has already
    // marked its output as needed.
    for (std::size_t k = kernels.size(); k-- > 0;) {
        bool live = false;
        // A kernel is live when any needed non-constant value has one of its outputs as root. This
        // scans every value for each output.
        for (int o : kernels[k]->outputs)
            for (std::size_t v = 0; v < nv && !live; ++v)
                if (needed[v] && !impl.values[v].isConst && impl.values[v].root == o) live = true;
        if (!live) continue;
        keep[k] = true;
        for (int i : kernels[k]->inputs)
            if (i >= 0) {
                needed[static_cast<std::size_t>(i)] = true;
                // The input's root is marked too, so a value that is only an alias keeps alive the
                // kernel that fills its buffer.
                if (rootOf(i) >= 0) needed[static_cast<std::size_t>(rootOf(i))] = true;
            }
    }
    std::vector<std::unique_ptr<Kernel>> live;
    for (std::size_t k = 0; k < kernels.size(); ++k)
        if (keep[k]) live.push_back(std::move(kernels[k]));
    kernels = std::move(live);
    // Fusion runs on the pruned list, so reader counts ignore kernels that were just dropped.
    fuseRelus();

    // Buffers: best-fit reuse once a value's last reader has run.
    std::vector<int> lastUse(nv, -1);
    const int end = static_cast<int>(kernels.size());
    for (int k = 0; k < end; ++k)
        for (int i : kernels[static_cast<std::size_t>(k)]->inputs)
            if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst)
                lastUse[static_cast<std::size_t>(rootOf(i))] = k;
    for (int id : impl.outputIds)
        if (!impl.values[static_cast<std::size_t>(id)].isConst)
            lastUse[static_cast<std::size_t>(rootOf(id))] = end;
    for (int id : impl.inputIds)
        lastUse[static_cast<std::size_t>(rootOf(id))] = end;

    impl.offset.assign(nv, 0);
    struct Block {
        std::size_t offset, size;
    };
    std::vector<Block> freeBlocks;
    std::size_t top = 0;
    auto allocate = [&](int root) {
        const auto n = static_cast<std::size_t>(product(impl.values[static_cast<std::size_t>(root)].shape));
        // Sizes are rounded up to a multiple of 16 floats; for example, 70 floats take 80.
        const std::size_t size = (n + 15) / 16 * 16;
        auto best = freeBlocks.end();
        // Best fit picks the smallest free block that is large enough. With free blocks of 96 and
        // 160 and a need of 80, the 96 block is taken whole; the 16 left over is not split off.
        for (auto it = freeBlocks.begin(); it != freeBlocks.end(); ++it)
            if (it->size >= size && (best == freeBlocks.end() || it->size < best->size)) best = it;
        if (best != freeBlocks.end()) {
            impl.offset[static_cast<std::size_t>(root)] = best->offset;
            freeBlocks.erase(best);
        } else {
            // When no free block fits, the arena grows at top.
            impl.offset[static_cast<std::size_t>(root)] = top;
            top += size;
        }
    };
    auto release = [&](int root) {
        const auto n = static_cast<std::size_t>(product(impl.values[static_cast<std::size_t>(root)].shape));
        freeBlocks.push_back({impl.offset[static_cast<std::size_t>(root)], (n + 15) / 16 * 16});
    };
    // The free list starts empty, so the graph inputs are laid out back to back from offset 0.
    for (int id : impl.inputIds)
        allocate(id);
    for (int k = 0; k < end; ++k) {
        auto& kernel = *kernels[static_cast<std::size_t>(k)];
        // Outputs are allocated before this kernel's inputs are released, so an output never lands
        // in the buffer of an input the same kernel reads.
        for (int o : kernel.outputs)
            allocate(o);
        // done keeps a root that the kernel reads twice from being released twice.
        std::unordered_set<int> done;
        for (int i : kernel.inputs)
            if (i >= 0 && !impl.values[static_cast<std::size_t>(i)].isConst) {
                const int r = rootOf(i);
                if (lastUse[static_cast<std::size_t>(r)] == k && done.insert(r).second) release(r);
            }
        // An output nothing reads has lastUse -1, so its block is released right after its own
        // kernel.
        for (int o : kernel.outputs)
            if (lastUse[static_cast<std::size_t>(o)] < k && done.insert(o).second) release(o);
    }
    // Aliases take their root's offset, so they share its buffer.
    for (std::size_t v = 0; v < nv; ++v)
        if (!impl.values[v].isConst)
            impl.offset[v] = impl.offset[static_cast<std::size_t>(impl.values[v].root)];
    // top is the high-water mark of the arena, in floats.
    impl.arenaFloats = top;

    impl.stateOffset.clear();
    for (const auto& k : kernels) {
        // Each kernel's state slot is rounded up to 16 floats. Starting from 0, kernels with
        // states of 10 and 20 get offsets 0 and 16, for a total of 48.
        impl.stateOffset.push_back(impl.stateFloats);
        impl.stateFloats += (k->stateFloats + 15) / 16 * 16;
        // Scratch is sized to the largest need of any one kernel, not the sum.
        impl.scratchFloats = std::max(impl.scratchFloats, k->scratchFloats);
        impl.flops += k->flops;
    }

    // Constants only kernels copied for themselves are not needed any more.
    std::vector<bool> read(nv, false);
    for (const auto& k : kernels)
        for (int i : k->inputs)
            if (i >= 0) read[static_cast<std::size_t>(i)] = true;
    for (int id : impl.outputIds)
        read[static_cast<std::size_t>(id)] = true;
    for (std::size_t v = 0; v < nv; ++v)
        if (impl.values[v].isConst && !read[v]) {
            impl.values[v].f = {};
            impl.values[v].i = {};
        }
}

} // namespace oskel::net::detail
