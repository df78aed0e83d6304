#include "transcriber/pelko/bundle/store.hpp"

#include <algorithm>
#include <cstring>

#include "transcriber/pelko/bundle/folder.hpp"

namespace vorn::bundle::store {

using kernels::tensor::Tensor;

Result<Store> Store::make(manifest::Manifest m) {
  Store s;
  const std::uint64_t part_count = m.parts.size();
  std::vector<std::vector<Slot>> slots(part_count);
  std::vector<bool> named(part_count, false);

  // Every slot is validated before any tensor memory is allocated, so a manifest that
  // declares absurd sizes fails without trying to allocate them.
  for (const auto& [name, entry] : m.tensors) {
    std::uint64_t size = 0;
    if (!manifest::tensor_bytes(entry.dtype, entry.shape, size)) {
      return Error::format(name + ": shape " + kernels::tensor::shape_text(entry.shape) +
                           " is too large");
    }
    if (entry.part >= part_count) {
      return Error::format(name + ": no part " + std::to_string(entry.part));
    }
    slots[entry.part].push_back(Slot{name, entry.offset, size});
    named[entry.part] = true;
  }
  for (std::uint64_t p = 0; p < part_count; ++p) {
    if (!named[p]) slots[p].push_back(Slot{std::nullopt, 0, m.parts[p].bytes});
  }
  for (std::uint64_t p = 0; p < part_count; ++p) {
    auto& list = slots[p];
    // Empty slots first at an offset, so that they may share it with a tensor that starts
    // there, whatever their names' order.
    std::stable_sort(list.begin(), list.end(), [](const Slot& a, const Slot& b) {
      return a.offset != b.offset ? a.offset < b.offset : a.size < b.size;
    });
    std::uint64_t end = 0;
    for (const Slot& slot : list) {
      std::uint64_t slot_end = 0;
      if (slot.offset < end || __builtin_add_overflow(slot.offset, slot.size, &slot_end) ||
          slot_end > m.parts[p].bytes) {
        return Error::format(m.parts[p].file + ": overlapping or out-of-range tensors");
      }
      end = slot_end;
    }
  }

  // What the store will hold must fit the machine, or allocating it would fail midway.
  std::uint64_t held = 0;
  for (const auto& [name, entry] : m.tensors) {
    std::uint64_t size = 0;
    manifest::tensor_bytes(entry.dtype, entry.shape, size);
    if (auto fits = folder::fits_in_memory(name, size); !fits) return fits.error();
    held += size;
  }
  for (std::uint64_t p = 0; p < part_count; ++p) {
    if (!named[p]) held += m.parts[p].bytes;
  }
  if (auto fits = folder::fits_in_memory("the bundle", held); !fits) return fits.error();

  s.parts_.resize(part_count);
  for (std::uint64_t p = 0; p < part_count; ++p) {
    s.parts_[p].slots = std::move(slots[p]);
    if (!named[p]) s.blobs_[p] = {};
  }
  for (const auto& [name, entry] : m.tensors) {
    std::uint64_t size = 0;
    manifest::tensor_bytes(entry.dtype, entry.shape, size);
    Tensor t;
    t.shape = entry.shape;
    t.bytes = size;
    t.dtype = entry.dtype;
    t.data.assign(size / 8 + (size % 8 != 0), 0);
    s.tensors_.emplace(name, std::move(t));
  }
  s.manifest_ = std::move(m);
  return s;
}

Status Store::check_index(std::uint64_t part) const {
  if (part < parts_.size()) return ok_status();
  return Error::format("no part " + std::to_string(part) + ": the bundle has " +
                       std::to_string(parts_.size()));
}

Status Store::write(std::uint64_t part, std::span<const std::uint8_t> bytes) {
  if (auto st = check_index(part); !st) return st;
  PartState& ps = parts_[part];
  const auto& info = manifest_.parts[part];
  if (ps.ended || bytes.size() > info.bytes - ps.received) {
    return Error::format(info.file + ": write past its end");
  }
  if (loading_) return Error::format(info.file + ": write after loading began");
  if (hashing_) ps.hasher.update(bytes);
  const std::uint64_t begin = ps.received;
  const std::uint64_t end = begin + bytes.size();
  auto it = std::partition_point(ps.slots.begin(), ps.slots.end(),
                                 [&](const Slot& s) { return s.offset + s.size <= begin; });
  for (; it != ps.slots.end() && it->offset < end; ++it) {
    const std::uint64_t lo = std::max(begin, it->offset);
    const std::uint64_t hi = std::min(end, it->offset + it->size);
    if (lo >= hi) continue;
    const std::uint8_t* src = bytes.data() + (lo - begin);
    if (!it->tensor) {
      auto blob = blobs_.find(part);
      if (blob != blobs_.end()) blob->second.insert(blob->second.end(), src, src + (hi - lo));
      continue;
    }
    auto t = tensors_.find(*it->tensor);
    if (t == tensors_.end()) continue;
    std::memcpy(reinterpret_cast<std::uint8_t*>(t->second.data.data()) + (lo - it->offset), src,
                hi - lo);
  }
  ps.received = end;
  return ok_status();
}

Status Store::end_part(std::uint64_t part) {
  if (auto st = check_index(part); !st) return st;
  PartState& ps = parts_[part];
  const auto& info = manifest_.parts[part];
  if (ps.received != info.bytes) {
    return Error::format(info.file + ": " + std::to_string(ps.received) + " of " +
                         std::to_string(info.bytes) + " bytes");
  }
  if (hashing_) {
    if (auto checked = folder::check_digest(info, ps.hasher.hex()); !checked) return checked;
  }
  ps.ended = true;
  return ok_status();
}

bool Store::all_ended() const {
  return std::all_of(parts_.begin(), parts_.end(), [](const PartState& p) { return p.ended; });
}

Result<std::vector<std::uint8_t>> Store::take_blob(const std::string& file) {
  auto it = std::find_if(manifest_.parts.begin(), manifest_.parts.end(),
                         [&](const manifest::Part& p) { return p.file == file; });
  if (it == manifest_.parts.end()) return Error::format("no part " + file);
  const std::uint64_t index = it - manifest_.parts.begin();
  if (!parts_[index].ended) return Error::format(file + " is not loaded");
  auto blob = blobs_.find(index);
  if (blob == blobs_.end()) return Error::format(file + " is not a blob, or was taken");
  loading_ = true;
  std::vector<std::uint8_t> bytes = std::move(blob->second);
  blobs_.erase(blob);
  return bytes;
}

Result<Tensor> Store::take(const std::string& name) {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return Error::format("missing tensor " + name);
  loading_ = true;
  Tensor t = std::move(it->second);
  tensors_.erase(it);
  return t;
}

std::optional<Tensor> Store::take_if_present(const std::string& name) {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::nullopt;
  loading_ = true;
  Tensor t = std::move(it->second);
  tensors_.erase(it);
  return t;
}

}  // namespace vorn::bundle::store
