#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/half.h"
#include "base/work_pool_testonly.h"
#include "platform/interpolation/interpolation.h"

namespace vantera {
namespace {

// A half-float RGBA buffer whose channel c at (x, y) is fill(x, y, c).
template <class Fill>
PixelBufferRef makeBuffer(std::int64_t w, std::int64_t h, Fill fill,
                          PixelFormat format = pixelFormatRgbaHalf) {
  PixelBufferRef buffer = createPixelBuffer(w, h, format);
  if (format != pixelFormatRgbaHalf) return buffer;
  for (std::int64_t y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + y * buffer->bytesPerRow);
    for (std::int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) row[4 * x + c] = floatToHalf(fill(float(x), float(y), c));
    }
  }
  return buffer;
}

PixelBufferRef texture(std::int64_t w, std::int64_t h, float shift) {
  return makeBuffer(w, h, [shift](float x, float y, int c) {
    return 0.5f + 0.3f * std::sin(0.29f * (x - shift) + 0.21f * y + float(c)) +
           0.2f * std::cos(0.17f * y - 0.11f * (x - shift) + 2.0f * float(c));
  });
}

std::vector<std::uint8_t> pixelBytes(const PixelBuffer& buffer) {
  std::vector<std::uint8_t> bytes;
  for (std::int64_t y = 0; y < buffer.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(baseAddress(buffer) + y * buffer.bytesPerRow);
    bytes.insert(bytes.end(), row, row + buffer.width * 8);
  }
  return bytes;
}

// A copy of `picture` as a frame of `frames`, to be handed to the service.
PooledBuffer handIn(const FramePool<PixelBuffer>& frames, const PixelBuffer& picture) {
  PixelBufferRef copy = createPixelBuffer(picture.width, picture.height, picture.format);
  for (std::int64_t y = 0; y < picture.height; ++y) {
    std::memcpy(baseAddress(*copy) + y * copy->bytesPerRow, baseAddress(picture) + y * picture.bytesPerRow,
                std::size_t(picture.width) * bytesPerPixel(picture.format));
  }
  return frames.adopt(std::move(*copy));
}

struct Session {
  std::unique_ptr<FrameInterpolation> interpolation;
  InterpolationConfig config;
  FramePool<PixelBuffer> frames;
  Session(std::int64_t w, std::int64_t h, const WorkPool& pool = testPool())
      : interpolation(makeFrameInterpolation(pool)) {
    config = interpolation->configure(w, h).value();
    EXPECT_FALSE(interpolation->startSession(config));
  }
  ~Session() { interpolation->endSession(); }

  // A request from copies of `a` and `b`; a null frame stands for the one the service holds.
  Result<ConversionParameters> parameters(const PixelBuffer* a, const PixelBuffer* b,
                                          const std::vector<float>& phases,
                                          const std::vector<PixelBuffer*>& destinations) {
    return interpolation->makeParameters(a != nullptr ? handIn(frames, *a) : PooledBuffer(),
                                         b != nullptr ? handIn(frames, *b) : PooledBuffer(), phases,
                                         destinations);
  }

  // Interpolates a → b at every phase and returns the destination bytes, as a caller walking a
  // stream asks: `continues`, from the next frame of the last request; `announced`, to the
  // frame the last request announced as following; `following`, announcing the next one.
  std::vector<std::vector<std::uint8_t>> interpolate(const PixelBuffer& a, const PixelBuffer& b,
                                                     const std::vector<float>& phases, bool continues = false,
                                                     bool announced = false,
                                                     const PixelBuffer* following = nullptr) {
    std::vector<PixelBufferRef> owned;
    std::vector<PixelBuffer*> destinations;
    for (std::size_t k = 0; k < phases.size(); ++k) {
      owned.push_back(createPixelBuffer(a.width, a.height, config.format, config.rowAlignment));
      destinations.push_back(owned.back().get());
    }
    auto request = parameters(continues ? nullptr : &a, announced ? nullptr : &b, phases, destinations);
    EXPECT_TRUE(request.ok());
    if (!request.ok()) return {};
    if (following != nullptr) request.value().following = handIn(frames, *following);
    EXPECT_EQ(interpolation->process(std::move(request.value())), std::nullopt);
    std::vector<std::vector<std::uint8_t>> results;
    for (const auto& destination : owned) results.push_back(pixelBytes(*destination));
    return results;
  }
};

TEST(InterpolationService, IsAvailable) { EXPECT_TRUE(makeFrameInterpolation(testPool())->isSupported()); }

TEST(InterpolationService, RefusesSizesOutsideOneTo16384) {
  auto interpolation = makeFrameInterpolation(testPool());
  const std::pair<std::int64_t, std::int64_t> refused[] = {
      {0, 10}, {10, 0}, {-3, 5}, {16385, 10}, {10, 16385}};
  for (const auto& [w, h] : refused) EXPECT_FALSE(interpolation->configure(w, h).ok()) << w << " x " << h;
  for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {16384, 16384}}) {
    const auto config = interpolation->configure(w, h);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ(config.value().width, w);
    EXPECT_EQ(config.value().height, h);
    EXPECT_EQ(config.value().format, pixelFormatRgbaHalf);
    EXPECT_EQ(config.value().rowAlignment, 64u);
  }
}

TEST(InterpolationService, RefusesParametersThatCannotBeServed) {
  Session session(16, 8);
  const auto zero = [](float, float, int) { return 0.0f; };
  auto a = makeBuffer(16, 8, zero);
  auto b = makeBuffer(16, 8, zero);
  auto d = makeBuffer(16, 8, zero);
  auto e = makeBuffer(16, 8, zero);
  auto small = makeBuffer(8, 8, zero);
  auto wide = makeBuffer(17, 8, zero);
  auto bgra = makeBuffer(16, 8, zero, pixelFormatBgra);
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {std::nanf("")}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {0.5f, -inf}, {d.get(), e.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {0.5f}, {d.get(), e.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {0.5f, 0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {0.5f}, {small.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), b.get(), {0.5f, 0.5f}, {nullptr, nullptr}).ok());
  EXPECT_FALSE(session.parameters(small.get(), b.get(), {0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), wide.get(), {0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(bgra.get(), b.get(), {0.5f}, {d.get()}).ok());
  // Nothing is held before a first request: every frame must come with the request.
  EXPECT_FALSE(session.parameters(nullptr, b.get(), {0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(nullptr, nullptr, {0.5f}, {d.get()}).ok());
  EXPECT_TRUE(session.parameters(a.get(), b.get(), {-4.0f, 0.5f, 9.0f}, {d.get(), e.get(), d.get()}).ok());
  EXPECT_TRUE(session.parameters(a.get(), b.get(), {0.5f}, {nullptr}).ok());
  EXPECT_TRUE(session.parameters(a.get(), b.get(), {}, {}).ok());
  // Once a request has kept its next frame, a request may continue from it, but not to an
  // announced frame unless one was announced, nor to one while handing in a source.
  session.interpolate(*a, *b, {0.5f});
  EXPECT_TRUE(session.parameters(nullptr, b.get(), {0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(nullptr, nullptr, {0.5f}, {d.get()}).ok());
  session.interpolate(*a, *b, {0.5f}, true, false, e.get());
  EXPECT_TRUE(session.parameters(nullptr, nullptr, {0.5f}, {d.get()}).ok());
  EXPECT_FALSE(session.parameters(a.get(), nullptr, {0.5f}, {d.get()}).ok());
  // What was kept is let go of on release.
  session.interpolation->release();
  EXPECT_FALSE(session.parameters(nullptr, b.get(), {0.5f}, {d.get()}).ok());
}

TEST(InterpolationService, ClampsPhasesToTheExactSourceFrames) {
  Session session(64, 48);
  auto a = texture(64, 48, 0);
  auto b = texture(64, 48, 3);
  const auto results = session.interpolate(*a, *b, {-0.5f, 0.0f, 0.5f, 1.0f, 2.5f});
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0], pixelBytes(*a));
  EXPECT_EQ(results[1], pixelBytes(*a));
  EXPECT_NE(results[2], pixelBytes(*a));
  EXPECT_NE(results[2], pixelBytes(*b));
  EXPECT_EQ(results[3], pixelBytes(*b));
  EXPECT_EQ(results[4], pixelBytes(*b));
}

TEST(InterpolationService, AnIdenticalPairComesBackUnchanged) {
  Session session(64, 48);
  auto a = texture(64, 48, 0);
  auto b = texture(64, 48, 0);
  for (const auto& result : session.interpolate(*a, *b, {0.25f, 0.5f, 0.75f}))
    EXPECT_EQ(result, pixelBytes(*a));
}

TEST(InterpolationService, ReportsARequestWithoutSession) {
  Session session(16, 8);
  auto a = texture(16, 8, 0);
  auto d = texture(16, 8, 0);
  auto request = session.parameters(a.get(), a.get(), {0.5f}, {d.get()});
  ASSERT_TRUE(request.ok());
  session.interpolation->endSession();
  EXPECT_EQ(session.interpolation->process(std::move(request.value())),
            Failure(1, "Es läuft keine Sitzung."));
}

TEST(InterpolationService, SameBytesWhateverTheNumberOfThreads) {
  auto a = texture(160, 96, 0);
  auto b = texture(160, 96, 7);
  const WorkPool one(1);
  Session alone(160, 96, one);
  const auto single = alone.interpolate(*a, *b, {0.3f, 0.5f});
  Session session(160, 96);
  EXPECT_EQ(session.interpolate(*a, *b, {0.3f, 0.5f}), single);
}

// Frames kept from earlier requests must not change what a pair gives: a stream walking
// consecutive pairs, then going back, gets the bytes a fresh session gets for each pair.
TEST(InterpolationService, KeptFramesGiveTheBytesOfAFreshSession) {
  std::vector<PixelBufferRef> frames;
  for (float shift : {0.0f, 5.0f, 9.0f, 12.0f}) frames.push_back(texture(160, 96, shift));
  const std::vector<std::pair<int, int>> pairs = {{0, 1}, {1, 2}, {2, 3}, {1, 2}, {3, 0}, {0, 0}, {0, 1}};
  Session stream(160, 96);
  for (const auto& [from, to] : pairs) {
    Session fresh(160, 96);
    EXPECT_EQ(stream.interpolate(*frames[std::size_t(from)], *frames[std::size_t(to)], {0.5f}),
              fresh.interpolate(*frames[std::size_t(from)], *frames[std::size_t(to)], {0.5f}))
        << from << " to " << to;
  }
}

// A stream that announces each following pair gets the bytes of pairs made one by one, also
// when the request that comes is not the one announced (it hands in its own frames, or continues
// to another next frame), or has no frame in between.
TEST(InterpolationService, PairsMadeAheadGiveTheBytesOfAFreshSession) {
  std::vector<PixelBufferRef> frames;
  for (float shift : {0.0f, 5.0f, 9.0f, 12.0f, 12.0f}) frames.push_back(texture(160, 96, shift));
  struct Step {
    int from, to;
    bool continues;
    int following;  // -1: none announced
    std::vector<float> phases;
  };
  const std::vector<Step> steps = {{0, 1, false, 2, {0.5f}}, {1, 2, true, 3, {0.25f, 0.75f}},
                                   {2, 3, true, 4, {0.5f}},  {3, 4, true, 0, {0.0f, 1.0f}},
                                   {4, 0, true, 1, {0.5f}},  {2, 1, false, 3, {0.5f}},
                                   {1, 0, true, 2, {0.4f}},  {0, 2, true, -1, {0.6f}}};
  Session stream(160, 96);
  int announced = -1;
  for (const Step& step : steps) {
    Session fresh(160, 96);
    const PixelBuffer* following = step.following < 0 ? nullptr : frames[std::size_t(step.following)].get();
    EXPECT_EQ(stream.interpolate(*frames[std::size_t(step.from)], *frames[std::size_t(step.to)], step.phases,
                                 step.continues, step.continues && step.to == announced, following),
              fresh.interpolate(*frames[std::size_t(step.from)], *frames[std::size_t(step.to)], step.phases))
        << step.from << " to " << step.to;
    announced = step.following;
  }
}

// A stream that says each source continues the last request, copy-only requests (an identical
// pair, the exact ends) among them, gets the bytes a fresh session gets for each pair.
TEST(InterpolationService, ContinuedSourcesGiveTheBytesOfAFreshSession) {
  std::vector<PixelBufferRef> frames;
  for (float shift : {0.0f, 5.0f, 5.0f, 9.0f, 12.0f}) frames.push_back(texture(160, 96, shift));
  const std::vector<std::vector<float>> phases = {{0.5f}, {0.5f}, {0.25f, 0.75f}, {1.0f}, {0.5f}};
  Session stream(160, 96);
  for (std::size_t k = 0; k + 1 < frames.size(); ++k) {
    Session fresh(160, 96);
    EXPECT_EQ(stream.interpolate(*frames[k], *frames[k + 1], phases[k], k > 0),
              fresh.interpolate(*frames[k], *frames[k + 1], phases[k]))
        << k;
  }
}

// The single destination of a request may be its source frame, handed in or continued from: it
// gets what a separate one gets, and the sink is told that frame.
TEST(InterpolationService, ASingleDestinationMayBeTheSourceFrame) {
  Session session(160, 96);
  auto a = texture(160, 96, 0);
  auto b = texture(160, 96, 6);
  for (const float phase : {0.0f, 0.4f, 1.0f}) {
    for (const bool continues : {false, true}) {
      Session fresh(160, 96);
      const auto expected = fresh.interpolate(*b, *a, {phase});
      // The stream's last request has `b` as its next frame.
      session.interpolate(*a, *b, {0.5f});
      auto request = session.parameters(continues ? nullptr : b.get(), a.get(), {phase}, {nullptr});
      ASSERT_TRUE(request.ok());
      std::vector<std::vector<std::uint8_t>> handed;
      request.value().filled = [&](std::size_t, PixelBuffer& frame) {
        handed.push_back(pixelBytes(frame));
        return true;
      };
      EXPECT_EQ(session.interpolation->process(std::move(request.value())), std::nullopt);
      ASSERT_EQ(expected.size(), 1u);
      ASSERT_EQ(handed.size(), 1u);
      EXPECT_EQ(handed[0], expected[0]) << phase << " " << continues;
    }
  }
}

}  // namespace
}  // namespace vantera
