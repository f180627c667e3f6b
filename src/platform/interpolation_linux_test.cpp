/*
 * Exercises the frame interpolation service from configuration to finished pixels. Session holds a
 * started service, wraps buffers as frames, builds requests and turns the service's callback into
 * a blocking call, so a test can compare destination bytes directly. Inputs are half-float RGBA
 * buffers, mostly a smooth pattern whose shifted copies act as motion between two frames. A
 * session has to be configured and started before requests are processed, and destination bytes
 * are read after the callback has fired.
 */
#include <gtest/gtest.h>
#include <cmath>
#include <cstring>
#include <limits>
#include <opencv2/core/utility.hpp>
#include <semaphore>
#include <thread>
#include <vector>

#include "platform/half.h"
#include "platform/interpolation.h"

namespace vantera {
namespace {

// A half-float RGBA buffer whose channel c at (x, y) is fill(x, y, c).
template <class Fill>
PixelBufferRef makeBuffer(std::int64_t w, std::int64_t h, Fill fill,
                          PixelFormat format = pixelFormatRgbaHalf) {
  PixelBufferRef buffer = createPixelBuffer({}, w, h, format);
  // The loop below writes four 16-bit channels per pixel, so buffers of another format are
  // returned without calling fill.
  if (format != pixelFormatRgbaHalf) return buffer;
  for (std::int64_t y = 0; y < h; ++y) {
    // Rows are stepped by bytesPerRow, which alignment can make larger than the 8 * w bytes of
    // pixels.
    auto* row = reinterpret_cast<std::uint16_t*>(baseAddress(*buffer) + y * buffer->bytesPerRow);
    for (std::int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) row[4 * x + c] = floatToHalf(fill(float(x), float(y), c));
    }
  }
  return buffer;
}

// The waves swing by 0.3 and 0.2 around 0.5, so values stay within 0 to 1 up to rounding. A
// positive shift moves the pattern right: with shift 3, column 10 holds what column 7 holds with
// shift 0. The channel offset gives each channel, alpha included, its own pattern.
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
    // A pixel takes 8 bytes, four halves. Copying only width * 8 bytes leaves out row padding, so
    // buffers with different strides or padding compare equal when their pixels match.
    bytes.insert(bytes.end(), row, row + buffer.width * 8);
  }
  return bytes;
}

struct Session {
  std::unique_ptr<FrameInterpolation> service = makeFrameInterpolation();
  InterpolationConfig config;
  Session(std::int64_t w, std::int64_t h) {
    // The result is dereferenced at once, so w and h must be a size that configure accepts.
    config = *service->configure(w, h, false, 2, service->defaultRevision());
    // startSession returns an error or nothing; an empty result means the session is running.
    EXPECT_FALSE(service->startSession(config));
  }
  // Also runs when a test has already ended the session itself, so a repeated endSession has to be
  // harmless.
  ~Session() { service->endSession(); }

  std::optional<ConversionParameters> parameters(PixelBuffer& a, PixelBuffer& b,
                                                 const std::vector<float>& phases,
                                                 const std::vector<PixelBuffer*>& destinations) {
    auto source = service->makeFrame(a, {0, 1000});
    auto next = service->makeFrame(b, {1000, 1000});
    // A buffer that makeFrame refuses ends here, before makeParameters sees the request. Tests of
    // makeParameters' own source check have to go around this helper.
    if (!source || !next) return std::nullopt;
    std::vector<ProcessorFrame> frames;
    // Every destination gets the same time, 500/1000, whatever its phase. Null destinations are
    // passed on so that makeParameters judges them.
    for (PixelBuffer* destination : destinations) frames.push_back({destination, {500, 1000}});
    return service->makeParameters(*source, *next, phases, 1, frames);
  }

  // Runs the request and waits; returns the error and the thread the handler ran on.
  std::pair<std::optional<ServiceError>, std::thread::id> run(const ConversionParameters& parameters) {
    std::binary_semaphore finished(0);
    std::optional<ServiceError> error;
    std::thread::id handlerThread;
    // The handler captures locals of this call by reference, so run must not return before the
    // handler has written them. Releasing the semaphore comes last for that reason, and it also
    // makes both writes visible to the waiting thread. A handler that is never called would block
    // the test forever.
    service->process(parameters, [&](const ConversionParameters&, std::optional<ServiceError> reported) {
      error = std::move(reported);
      handlerThread = std::this_thread::get_id();
      finished.release();
    });
    finished.acquire();
    return {error, handlerThread};
  }

  // Interpolates a → b at every phase and returns the destination bytes.
  std::vector<std::vector<std::uint8_t>> interpolate(PixelBuffer& a, PixelBuffer& b,
                                                     const std::vector<float>& phases) {
    // Keeps the destination buffers alive while the request holds raw pointers to them. Growth of
    // this vector moves the owning references, not the buffers, so earlier pointers stay valid.
    std::vector<PixelBufferRef> owned;
    std::vector<PixelBuffer*> destinations;
    for (std::size_t k = 0; k < phases.size(); ++k) {
      owned.push_back(
          createPixelBuffer(config.destinationPixelBufferAttributes, a.width, a.height, pixelFormatRgbaHalf));
      destinations.push_back(owned.back().get());
    }
    const auto request = parameters(a, b, phases, destinations);
    EXPECT_TRUE(request);
    // EXPECT_TRUE does not stop the function, so this return prevents dereferencing an empty
    // request. Callers then see an empty result list.
    if (!request) return {};
    EXPECT_FALSE(run(*request).first);
    std::vector<std::vector<std::uint8_t>> results;
    for (const auto& destination : owned) results.push_back(pixelBytes(*destination));
    return results;
  }
};

TEST(InterpolationService, IsAvailable) { EXPECT_TRUE(makeFrameInterpolation()->isSupported()); }

TEST(InterpolationService, RefusesSizesOutsideOneTo16384) {
  auto service = makeFrameInterpolation();
  // Zero in either dimension, a negative width, and one past the upper limit in either dimension.
  const std::pair<std::int64_t, std::int64_t> refused[] = {
      {0, 10}, {10, 0}, {-3, 5}, {16385, 10}, {10, 16385}};
  for (const auto& [w, h] : refused) EXPECT_FALSE(service->configure(w, h, false, 2, 1)) << w << " x " << h;
  // Both limits are inclusive. Only the configuration is made, so the largest size allocates no
  // pixel buffer here.
  for (const auto& [w, h] : {std::pair<std::int64_t, std::int64_t>{1, 1}, {16384, 16384}}) {
    const auto config = service->configure(w, h, false, 2, 1);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, w);
    EXPECT_EQ(config->supportedPixelFormats, std::vector<PixelFormat>{pixelFormatRgbaHalf});
    EXPECT_TRUE(config->sourcePixelBufferAttributes.count(attributeBytesPerRowAlignment));
    EXPECT_TRUE(config->destinationPixelBufferAttributes.count(attributeBytesPerRowAlignment));
  }
}

TEST(InterpolationService, WrapsOnlyBuffersOfTheSessionsSizeAndFormat) {
  Session session(16, 8);
  const auto zero = [](float, float, int) { return 0.0f; };
  auto good = makeBuffer(16, 8, zero);
  auto wide = makeBuffer(17, 8, zero);
  auto bgra = makeBuffer(16, 8, zero, pixelFormatBgra);
  EXPECT_TRUE(session.service->makeFrame(*good, {0, 1000}));
  EXPECT_FALSE(session.service->makeFrame(*wide, {0, 1000}));
  EXPECT_FALSE(session.service->makeFrame(*bgra, {0, 1000}));
}

TEST(InterpolationService, RefusesParametersThatCannotBeServed) {
  Session session(16, 8);
  const auto zero = [](float, float, int) { return 0.0f; };
  auto a = makeBuffer(16, 8, zero);
  auto b = makeBuffer(16, 8, zero);
  auto d = makeBuffer(16, 8, zero);
  auto e = makeBuffer(16, 8, zero);
  auto small = makeBuffer(8, 8, zero);
  const float inf = std::numeric_limits<float>::infinity();
  // The bad requests differ from a valid one in one respect each: a NaN phase, an infinite phase
  // behind a valid one, more destinations than phases, fewer destinations than phases, a
  // destination of the wrong size, and a null destination.
  EXPECT_FALSE(session.parameters(*a, *b, {std::nanf("")}, {d.get()}));
  EXPECT_FALSE(session.parameters(*a, *b, {0.5f, -inf}, {d.get(), e.get()}));
  EXPECT_FALSE(session.parameters(*a, *b, {0.5f}, {d.get(), e.get()}));
  EXPECT_FALSE(session.parameters(*a, *b, {0.5f, 0.5f}, {d.get()}));
  EXPECT_FALSE(session.parameters(*a, *b, {0.5f}, {small.get()}));
  EXPECT_FALSE(session.parameters(*a, *b, {0.5f}, {nullptr}));
  // A source of the wrong size cannot even be wrapped; the raw parameters are refused too.
  const ProcessorFrame good{a.get(), {0, 1000}};
  // Builds the source frame by hand because makeFrame would already refuse the 8 x 8 buffer.
  EXPECT_FALSE(
      session.service->makeParameters({small.get(), {0, 1000}}, good, {0.5f}, 1, {{d.get(), {0, 1000}}}));
  // Finite phases outside 0 to 1 are accepted, and one destination may appear twice.
  EXPECT_TRUE(session.parameters(*a, *b, {-4.0f, 0.5f, 9.0f}, {d.get(), e.get(), d.get()}));
  // No phases and no destinations still match in number, so an empty request is valid.
  EXPECT_TRUE(session.parameters(*a, *b, {}, {}));
}

TEST(InterpolationService, ClampsPhasesToTheExactSourceFrames) {
  Session session(64, 48);
  auto a = texture(64, 48, 0);
  auto b = texture(64, 48, 3);
  // Phases below 0 act as 0 and phases above 1 act as 1, so -0.5 must return frame a and 2.5 frame
  // b, byte for byte. Only 0.5 may produce new pixels.
  const auto results = session.interpolate(*a, *b, {-0.5f, 0.0f, 0.5f, 1.0f, 2.5f});
  // Stops here on a failed request, as the indexing below needs all five results.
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
  // A second buffer with equal content, so the result cannot rest on both frames being the same
  // object.
  auto b = texture(64, 48, 0);
  for (const auto& result : session.interpolate(*a, *b, {0.25f, 0.5f, 0.75f}))
    EXPECT_EQ(result, pixelBytes(*a));
}

TEST(InterpolationService, CompletesOnAnotherThread) {
  Session session(16, 8);
  auto a = texture(16, 8, 0);
  auto b = texture(16, 8, 1);
  auto d = texture(16, 8, 0);
  const auto request = session.parameters(*a, *b, {0.5f}, {d.get()});
  ASSERT_TRUE(request);
  const auto [error, thread] = session.run(*request);
  EXPECT_FALSE(error);
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(InterpolationService, ReportsARequestWithoutSession) {
  Session session(16, 8);
  auto a = texture(16, 8, 0);
  auto d = texture(16, 8, 0);
  const auto request = session.parameters(*a, *a, {0.5f}, {d.get()});
  ASSERT_TRUE(request);
  // The request is built while the session runs and submitted after it ends. The error must still
  // arrive through the handler, or run would wait forever.
  session.service->endSession();
  const auto [error, thread] = session.run(*request);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "Es läuft keine Sitzung.");
}

TEST(InterpolationService, SameBytesWhateverTheNumberOfThreads) {
  Session session(160, 96);
  auto a = texture(160, 96, 0);
  auto b = texture(160, 96, 7);
  // OpenCV's thread count is global to the process, so it is saved and restored before the second
  // interpolation, which then runs with the usual number.
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  const auto single = session.interpolate(*a, *b, {0.3f, 0.5f});
  cv::setNumThreads(threads);
  EXPECT_EQ(session.interpolate(*a, *b, {0.3f, 0.5f}), single);
}

// Frames kept from earlier requests must not change what a pair gives: a stream walking
// consecutive pairs, then going back, gets the bytes a fresh session gets for each pair.
TEST(InterpolationService, KeptFramesGiveTheBytesOfAFreshSession) {
  std::vector<PixelBufferRef> frames;
  for (float shift : {0.0f, 5.0f, 9.0f, 12.0f}) frames.push_back(texture(160, 96, shift));
  // After three consecutive pairs, {1, 2} returns to an earlier pair, {3, 0} joins frames that
  // were not neighbours, {0, 0} uses one buffer as both ends, and {0, 1} repeats the first
  // request.
  const std::vector<std::pair<int, int>> pairs = {{0, 1}, {1, 2}, {2, 3}, {1, 2}, {3, 0}, {0, 0}, {0, 1}};
  // Lives across all pairs and so may keep frames, while the session inside the loop starts with
  // none.
  Session stream(160, 96);
  for (const auto& [from, to] : pairs) {
    Session fresh(160, 96);
    EXPECT_EQ(stream.interpolate(*frames[std::size_t(from)], *frames[std::size_t(to)], {0.5f}),
              fresh.interpolate(*frames[std::size_t(from)], *frames[std::size_t(to)], {0.5f}))
        << from << " to " << to;
  }
}

}  // namespace
}  // namespace vantera
