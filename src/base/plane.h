// Planes of pixels: the one strided view every stage reads and writes through, and the one place
// a row is addressed. A band of rows is a view, not a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace vantera {

// Rows of `width` pixels, row 0 on top, owned elsewhere. A pixel is one element of T or several
// side by side (R, G, B, A; x, y of a motion vector), as each use says; `stride` counts elements
// of T from one row's start to the next and covers at least a row's pixels.
template <class T>
struct PlaneView {
  T* data = nullptr;        // start of row 0
  std::int64_t width = 0;   // [pixels]
  std::int64_t height = 0;  // [rows]
  std::size_t stride = 0;   // [elements of T]

  // Start of row `y`. A row outside [0, height) is only for a plane inside a larger block (a
  // picture with a border around it), whose memory the caller answers for.
  T* row(std::int64_t y) const { return data + std::ptrdiff_t(y) * std::ptrdiff_t(stride); }

  // Rows [first, first + count) as a plane of their own, on the same memory.
  PlaneView rows(std::int64_t first, std::int64_t count) const { return {row(first), width, count, stride}; }

  // The same rows, read-only.
  operator PlaneView<const T>() const requires(!std::is_const_v<T>) { return {data, width, height, stride}; }
};

// A plane whose rows follow one another without padding, `elementsPerPixel` elements a pixel.
template <class T>
PlaneView<T> packedPlane(T* data, std::int64_t width, std::int64_t height, std::size_t elementsPerPixel = 1) {
  return {data, width, height, std::size_t(width) * elementsPerPixel};
}

// A plane that owns its elements: `height` rows `stride` elements apart in one block.
template <class T, class Allocator = std::allocator<T>>
struct Plane {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
  std::vector<T, Allocator> elements;

  T* row(std::int64_t y) { return view().row(y); }
  const T* row(std::int64_t y) const { return view().row(y); }
  PlaneView<T> view() { return {elements.data(), width, height, stride}; }
  PlaneView<const T> view() const { return {elements.data(), width, height, stride}; }

  friend bool operator==(const Plane&, const Plane&) = default;
};

// Planes of one size and stride that go together, such as a picture's two gradients: each in a
// block of its own, the shape held once.
template <class T, std::size_t count, class Allocator = std::allocator<T>>
struct PlaneSet {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
  std::array<std::vector<T, Allocator>, count> elements;

  PlaneView<T> plane(std::size_t k) { return {elements[k].data(), width, height, stride}; }
  PlaneView<const T> plane(std::size_t k) const { return {elements[k].data(), width, height, stride}; }

  friend bool operator==(const PlaneSet&, const PlaneSet&) = default;
};

// Gives `plane` the size `width` × `height` with `stride` elements a row, reusing its memory;
// the elements are left as its allocator leaves new ones.
template <class T, class Allocator>
void reshape(Plane<T, Allocator>& plane, std::int64_t width, std::int64_t height, std::size_t stride) {
  plane.width = width;
  plane.height = height;
  plane.stride = stride;
  plane.elements.resize(stride * std::size_t(height));
}

// The same for every plane of a set.
template <class T, std::size_t count, class Allocator>
void reshape(PlaneSet<T, count, Allocator>& planes, std::int64_t width, std::int64_t height,
             std::size_t stride) {
  planes.width = width;
  planes.height = height;
  planes.stride = stride;
  for (auto& elements : planes.elements) elements.resize(stride * std::size_t(height));
}

}  // namespace vantera
