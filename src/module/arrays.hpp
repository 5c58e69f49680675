// Array parameter forms and the zero-copy hand-over of result vectors.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kestrun::py {

namespace nb = nanobind;

// Read-only, one-dimensional, C-contiguous CPU arrays. The const element type is what lets
// nanobind accept read-only NumPy arrays; an argument already in this form is read in place.
template <class T>
using ArrayIn = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

using I32Array = ArrayIn<std::int32_t>;
using I64Array = ArrayIn<std::int64_t>;
using F64Array = ArrayIn<double>;

// nanobind's data() already includes the byte offset; the buffer is contiguous, so no strides.
template <class T>
std::span<const T> as_span(const ArrayIn<T>& a) {
    return {a.data(), static_cast<std::size_t>(a.shape(0))};
}

template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;  // one dimension, set by the shape below

// Moves the vector into a capsule-owned heap object and exposes its buffer to NumPy: no element
// is copied, and the capsule frees the vector when NumPy drops the array.
template <class T>
NumpyArray<T> to_numpy_array(std::vector<T>&& values) {
    auto heap = std::make_unique<std::vector<T>>(std::move(values));
    T* data = heap->data();
    const std::size_t size = heap->size();
    nb::capsule owner(heap.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    heap.release();
    return NumpyArray<T>(data, {size}, owner);
}

}  // namespace kestrun::py
