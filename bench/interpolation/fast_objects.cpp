// Small fast objects: textured balls of 10 to 16 pixels moving 24 to 40 pixels per frame pair over
// a background panning 2 pixels, each scene rendered at t = 0 (a), 1 (b) and 0.5 (the truth), and
// the in-between frames of the engine, a plain blend and (when its frames are given) ffmpeg's
// minterpolate scored by PSNR (8-bit sRGB R G B, peak 255) in a window around each ball's
// halfway place (its box grown by 4 pixels, and 64 x 64 centred on it) and over the whole frame;
// beside them two ceilings: "exact", each ball's disc alone warped along its true motion and
// pasted into the truth (what resampling leaves, with nothing lost around the ball), and
// "true-mv", the engine's frame made from the true motion of ball and background instead of its
// own estimate (what its splatting and synthesis lose).
//   fast-objects render DATA_DIR OUT_DIR [WIDTH HEIGHT]   scenes on each DATA_DIR/*/a.png and on
//                                                        synthetic backgrounds, into OUT_DIR/<scene>/
//   fast-objects score OUT_DIR                           the tables; OUT_DIR/<scene>/minterp.png if there
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "base/half.h"
#include "base/srgb.h"
#include "base/work_pool_testonly.h"
#include "commands.h"
#include "engine/engine.h"
#include "interpolation/pictures.h"

namespace fs = std::filesystem;
using namespace vantera;

namespace {

struct Colour {
  float r = 0;
  float g = 0;
  float b = 0;
};

enum class Texture { checker, stripes, grain };

struct Ball {
  double x = 0;  // centre at t = 0 [pixels, pixel centres at .5]
  double y = 0;
  double dx = 0;  // move from a to b [pixels]
  double dy = 0;
  double diameter = 12;
  Texture texture = Texture::checker;
  double cell = 3;   // size of the texture's cells [pixels]
  double angle = 0;  // of the stripes
  Colour light;
  Colour dark;
};

// The ball's own colour at an offset (u, v) from its centre.
Colour ballColour(const Ball& ball, double u, double v) {
  bool light = false;
  if (ball.texture == Texture::checker) {
    light = (int(std::floor(u / ball.cell)) + int(std::floor(v / ball.cell))) % 2 == 0;
  } else if (ball.texture == Texture::stripes) {
    light = int(std::floor((u * std::cos(ball.angle) + v * std::sin(ball.angle)) / ball.cell)) % 2 == 0;
  } else {
    std::uint32_t h = std::uint32_t(int(std::floor(u / ball.cell)) + 64) * 73856093u ^
                      std::uint32_t(int(std::floor(v / ball.cell)) + 64) * 19349663u;
    h = (h ^ (h >> 13)) * 1274126177u;
    light = ((h ^ (h >> 16)) & 1u) != 0;
  }
  return light ? ball.light : ball.dark;
}

// Linear-light RGB, rows packed.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<Colour> pixels;
  const Colour& at(int x, int y) const {
    return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  }
};

Plane linearPlane(const cv::Mat& bgr) {
  Plane plane{bgr.cols, bgr.rows, std::vector<Colour>(std::size_t(bgr.cols) * std::size_t(bgr.rows))};
  for (int y = 0; y < bgr.rows; ++y) {
    for (int x = 0; x < bgr.cols; ++x) {
      const auto& p = bgr.at<cv::Vec3b>(y, x);
      plane.pixels[std::size_t(y) * std::size_t(bgr.cols) + std::size_t(x)] = {
          srgbToLinear(float(p[2]) / 255.0f), srgbToLinear(float(p[1]) / 255.0f),
          srgbToLinear(float(p[0]) / 255.0f)};
    }
  }
  return plane;
}

std::uint8_t eightBit(float linear) {
  return std::uint8_t(std::lround(255.0 * std::clamp(linearToSrgb(linear), 0.0f, 1.0f)));
}

// Smooth value noise of three octaves with cells of `cell`, 3 and 8 times that, in colour.
Plane noisePlane(int width, int height, int cell, std::uint32_t seed) {
  const auto lattice = [seed](int i, int j, std::uint32_t key) {
    std::uint32_t v =
        std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^ seed * 83492791u ^ key * 2654435761u;
    v = (v ^ (v >> 13)) * 1274126177u;
    return float((v ^ (v >> 16)) & 0xffffu) / 65535.0f;
  };
  const auto octave = [&](int x, int y, int size, std::uint32_t key) {
    const float fx = float(x % size) / float(size);
    const float fy = float(y % size) / float(size);
    const int i = x / size;
    const int j = y / size;
    const float top = lattice(i, j, key) * (1 - fx) + lattice(i + 1, j, key) * fx;
    const float bottom = lattice(i, j + 1, key) * (1 - fx) + lattice(i + 1, j + 1, key) * fx;
    return top * (1 - fy) + bottom * fy;
  };
  Plane plane{width, height, std::vector<Colour>(std::size_t(width) * std::size_t(height))};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float c[3];
      for (std::uint32_t k = 0; k < 3; ++k) {
        const float encoded = 0.15f + 0.25f * octave(x, y, cell, 3 * k) +
                              0.25f * octave(x, y, 3 * cell, 3 * k + 1) +
                              0.35f * octave(x, y, 8 * cell, 3 * k + 2);
        c[k] = srgbToLinear(encoded);
      }
      plane.pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)] = {c[0], c[1], c[2]};
    }
  }
  return plane;
}

// The background picture scaled up where needed to cover a frame plus `margin` on each side,
// and cropped about its centre.
Plane coveringBackground(const cv::Mat& picture, int width, int height, int margin) {
  const int needW = width + 2 * margin;
  const int needH = height + 2 * margin;
  cv::Mat scaled = picture;
  const double scale = std::max(double(needW) / picture.cols, double(needH) / picture.rows);
  if (scale > 1) {
    cv::resize(picture, scaled,
               cv::Size(int(std::ceil(picture.cols * scale)), int(std::ceil(picture.rows * scale))), 0, 0,
               cv::INTER_CUBIC);
  }
  const cv::Rect crop((scaled.cols - needW) / 2, (scaled.rows - needH) / 2, needW, needH);
  return linearPlane(scaled(crop));
}

struct Scene {
  std::string name;
  int width = 0;
  int height = 0;
  int margin = 4;  // of the background around the frame [pixels]
  int panX = 0;    // background move from a to b, even so that halfway is whole pixels
  int panY = 0;
  std::vector<Ball> balls;
};

// The frame at t (0, 0.5 or 1) in 8-bit sRGB (BGR): each pixel the mean of 4x4 points in linear
// light, so the balls' edges and textures are anti-aliased.
cv::Mat render(const Scene& scene, const Plane& back, double t) {
  cv::Mat frame(scene.height, scene.width, CV_8UC3);
  const int panX = int(std::lround(scene.panX * t));
  const int panY = int(std::lround(scene.panY * t));
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      const Colour& b = back.at(x - panX + scene.margin, y - panY + scene.margin);
      Colour sum;
      for (int s = 0; s < 16; ++s) {
        const double px = x + (s % 4 + 0.5) / 4;
        const double py = y + (s / 4 + 0.5) / 4;
        Colour c = b;
        for (const Ball& ball : scene.balls) {
          const double u = px - (ball.x + ball.dx * t);
          const double v = py - (ball.y + ball.dy * t);
          if (4 * (u * u + v * v) <= ball.diameter * ball.diameter) c = ballColour(ball, u, v);
        }
        sum = {sum.r + c.r / 16, sum.g + c.g / 16, sum.b + c.b / 16};
      }
      frame.at<cv::Vec3b>(y, x) = cv::Vec3b(eightBit(sum.b), eightBit(sum.g), eightBit(sum.r));
    }
  }
  return frame;
}

// A light and a dark colour of random hues, far apart.
Colour randomColour(std::mt19937& random, float low, float high) {
  std::uniform_real_distribution<float> value(low, high);
  return {value(random), value(random), value(random)};
}

// Four balls of random size, speed, direction and texture whose places at a, halfway and b stay
// inside the frame and apart from the other balls' places.
std::vector<Ball> randomBalls(std::mt19937& random, int width, int height) {
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<Ball> balls;
  const double edge = 20;
  for (int attempt = 0; attempt < 100000 && balls.size() < 4; ++attempt) {
    Ball ball;
    ball.diameter = 10 + 6 * unit(random);
    const double speed = 24 + 16 * unit(random);
    const double direction = 2 * M_PI * unit(random);
    ball.dx = speed * std::cos(direction);
    ball.dy = speed * std::sin(direction);
    ball.x = edge + std::max(0.0, -ball.dx) + unit(random) * (width - 2 * edge - std::fabs(ball.dx));
    ball.y = edge + std::max(0.0, -ball.dy) + unit(random) * (height - 2 * edge - std::fabs(ball.dy));
    ball.texture = Texture(int(unit(random) * 3) % 3);
    ball.cell = 3 + 2 * unit(random);
    ball.angle = M_PI * unit(random);
    ball.light = randomColour(random, 0.45f, 1.0f);
    ball.dark = randomColour(random, 0.0f, 0.12f);
    bool apart = true;
    for (const Ball& other : balls) {
      for (double s : {0.0, 0.5, 1.0}) {
        for (double t : {0.0, 0.5, 1.0}) {
          const double gap = std::hypot(ball.x + ball.dx * s - other.x - other.dx * t,
                                        ball.y + ball.dy * s - other.y - other.dy * t);
          apart = apart && gap > (ball.diameter + other.diameter) / 2 + 16;
        }
      }
    }
    if (apart) balls.push_back(ball);
  }
  return balls;
}

bool writeScene(const Scene& scene, const Plane& back, const fs::path& out) {
  const fs::path dir = out / scene.name;
  fs::create_directories(dir);
  bool written = cv::imwrite((dir / "a.png").string(), render(scene, back, 0)) &&
                 cv::imwrite((dir / "b.png").string(), render(scene, back, 1)) &&
                 cv::imwrite((dir / "gt.png").string(), render(scene, back, 0.5));
  std::ofstream pan(dir / "pan.txt");
  pan << scene.panX << ' ' << scene.panY << '\n';
  std::ofstream list(dir / "balls.txt");
  for (const Ball& ball : scene.balls) {
    list << ball.x << ' ' << ball.y << ' ' << ball.dx << ' ' << ball.dy << ' ' << ball.diameter << '\n';
  }
  return written && bool(list);
}

int renderScenes(int argc, char** argv) {
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr, "usage: fast-objects render DATA_DIR OUT_DIR [WIDTH HEIGHT]\n");
    return 2;
  }
  const fs::path data = argv[2];
  const fs::path out = argv[3];
  const int width = argc == 6 ? std::atoi(argv[4]) : 640;
  const int height = argc == 6 ? std::atoi(argv[5]) : 480;
  std::vector<std::pair<std::string, Plane>> backgrounds;
  std::vector<fs::path> pictures;
  if (fs::is_directory(data)) {
    for (const auto& entry : fs::directory_iterator(data)) {
      if (fs::exists(entry.path() / "a.png")) pictures.push_back(entry.path());
    }
  }
  std::sort(pictures.begin(), pictures.end());
  const int margin = 4;
  for (const fs::path& picture : pictures) {
    const cv::Mat image = cv::imread((picture / "a.png").string(), cv::IMREAD_COLOR);
    if (image.empty()) continue;
    backgrounds.emplace_back(picture.filename().string(), coveringBackground(image, width, height, margin));
  }
  backgrounds.emplace_back("noise", noisePlane(width + 2 * margin, height + 2 * margin, 6, 1));
  backgrounds.emplace_back("fine-noise", noisePlane(width + 2 * margin, height + 2 * margin, 2, 2));
  // Pans of 2 pixels per frame in six directions, two scenes on each background.
  constexpr int pans[6][2] = {{2, 0}, {-2, 2}, {0, -2}, {2, 2}, {-2, 0}, {0, 2}};
  std::mt19937 random(7);
  int k = 0;
  for (const auto& [name, back] : backgrounds) {
    for (int s = 1; s <= 2; ++s, ++k) {
      Scene scene{name + "-" + std::to_string(s),    width, height, margin, pans[k % 6][0], pans[k % 6][1],
                  randomBalls(random, width, height)};
      if (!writeScene(scene, back, out)) {
        std::fprintf(stderr, "fast-objects: cannot write %s\n", scene.name.c_str());
        return 1;
      }
      std::printf("%s\n", scene.name.c_str());
    }
  }
  return 0;
}

// The engine's frame (linear-light RGBA floats) in 8-bit sRGB (BGR), each value rounded through a
// half float like the tool's working buffers.
cv::Mat toEight(const std::vector<float>& middle, int cols, int rows) {
  cv::Mat out(rows, cols, CV_8UC3);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      const float* q = &middle[(std::size_t(y) * std::size_t(cols) + std::size_t(x)) * 4];
      const auto channel = [&](int c) { return eightBit(halfToFloat(floatToHalf(q[c]))); };
      out.at<cv::Vec3b>(y, x) = cv::Vec3b(channel(2), channel(1), channel(0));
    }
  }
  return out;
}

// The engine's frame at phase 0.5; its inputs rounded through half floats like the tool's working
// buffers.
cv::Mat engineHalfway(const cv::Mat& a, const cv::Mat& b) {
  const auto pixelsA = linearPicture(a);
  const auto pixelsB = linearPicture(b);
  const std::size_t stride = std::size_t(a.cols) * 4;
  const FloatImage imageA{pixelsA.data(), a.cols, a.rows, stride};
  const FloatImage imageB{pixelsB.data(), a.cols, a.rows, stride};
  std::vector<float> middle(pixelsA.size());
  const MotionEstimate motion = estimateMotion(testPool(), imageA, imageB);
  synthesizeFrame(testPool(), motion, imageA, imageB, 0.5f, {middle.data(), a.cols, a.rows, stride});
  return toEight(middle, a.cols, a.rows);
}

// The true motion of every motion pixel of the frame at t = 0 (towards b) or 1 (towards a): the
// ball's where a ball covers the pixel's centre, else the background's.
MotionField trueFlow(const std::vector<Ball>& balls, double panX, double panY, int width, int height,
                     std::int64_t fieldWidth, std::int64_t fieldHeight, bool fromB) {
  MotionField field{fieldWidth, fieldHeight, 2 * std::size_t(fieldWidth),
                    std::vector<float>(2 * std::size_t(fieldWidth) * std::size_t(fieldHeight))};
  const double sx = double(width) / double(fieldWidth);
  const double sy = double(height) / double(fieldHeight);
  const double sign = fromB ? -1 : 1;
  for (std::int64_t y = 0; y < fieldHeight; ++y) {
    for (std::int64_t x = 0; x < fieldWidth; ++x) {
      const double px = (double(x) + 0.5) * sx;
      const double py = (double(y) + 0.5) * sy;
      double mx = panX;
      double my = panY;
      for (const Ball& ball : balls) {
        const double u = px - (ball.x + (fromB ? ball.dx : 0));
        const double v = py - (ball.y + (fromB ? ball.dy : 0));
        if (4 * (u * u + v * v) <= ball.diameter * ball.diameter) {
          mx = ball.dx;
          my = ball.dy;
        }
      }
      float* f = field.row(y) + 2 * x;
      f[0] = float(sign * mx / sx);
      f[1] = float(sign * my / sy);
    }
  }
  return field;
}

// The engine's frame at phase 0.5 made from the true motion instead of its own estimate: what its
// splatting and synthesis make of the right motion.
cv::Mat trueMotionHalfway(const cv::Mat& a, const cv::Mat& b, const std::vector<Ball>& balls, double panX,
                          double panY) {
  const auto pixelsA = linearPicture(a);
  const auto pixelsB = linearPicture(b);
  const std::size_t stride = std::size_t(a.cols) * 4;
  const FloatImage imageA{pixelsA.data(), a.cols, a.rows, stride};
  const FloatImage imageB{pixelsB.data(), a.cols, a.rows, stride};
  const PreparedFrame preparedA = prepareFrame(testPool(), imageA);
  const PreparedFrame preparedB = prepareFrame(testPool(), imageB);
  const std::int64_t fw = preparedA.grey.width;
  const std::int64_t fh = preparedA.grey.height;
  MotionEstimate motion = motionFromFlows(testPool(), preparedA, preparedB,
                                          trueFlow(balls, panX, panY, a.cols, a.rows, fw, fh, false),
                                          trueFlow(balls, panX, panY, a.cols, a.rows, fw, fh, true));
  motion.kind = PairKind::motion;
  std::vector<float> middle(pixelsA.size());
  synthesizeMotion(testPool(), motion, preparedA, preparedB, 0.5f, {middle.data(), a.cols, a.rows, stride});
  return toEight(middle, a.cols, a.rows);
}

// The mean of a and b in linear light, as the engine mixes frames it finds no motion for.
cv::Mat blendHalfway(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat out(a.rows, a.cols, CV_8UC3);
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        out.at<cv::Vec3b>(y, x)[c] =
            eightBit(0.5f * (srgbToLinear(float(a.at<cv::Vec3b>(y, x)[c]) / 255.0f) +
                             srgbToLinear(float(b.at<cv::Vec3b>(y, x)[c]) / 255.0f)));
      }
    }
  }
  return out;
}

// The ball's bounding box halfway, grown by 4 pixels, within the frame.
cv::Rect window(const Ball& ball, const cv::Mat& frame) {
  const double r = ball.diameter / 2;
  const double cx = ball.x + ball.dx / 2;
  const double cy = ball.y + ball.dy / 2;
  const int left = std::max(0, int(std::floor(cx - r)) - 4);
  const int top = std::max(0, int(std::floor(cy - r)) - 4);
  const int right = std::min(frame.cols, int(std::ceil(cx + r)) + 4);
  const int bottom = std::min(frame.rows, int(std::ceil(cy + r)) + 4);
  return {left, top, right - left, bottom - top};
}

// The side of the wider windows, which weigh the ball against the ground around it (at this size
// minterpolate and a plain blend read about 22 and 21 dB); the tight ones weigh the ball's own
// pixels, and there even its disc warped exactly reads about 31 dB.
constexpr int wideSide = 64;

// A wideSide x wideSide window centred on the ball's halfway place, moved inside the frame.
cv::Rect wideWindow(const Ball& ball, const cv::Mat& frame) {
  const int left =
      std::clamp(int(std::lround(ball.x + ball.dx / 2)) - wideSide / 2, 0, frame.cols - wideSide);
  const int top = std::clamp(int(std::lround(ball.y + ball.dy / 2)) - wideSide / 2, 0, frame.rows - wideSide);
  return {left, top, wideSide, wideSide};
}

// What exact motion could reach: the truth with the ball's disc replaced by the mean of a moved
// forward and b moved back by half the ball's move (bicubic, on the 8-bit sRGB values), blended
// in by the disc's coverage. The ceiling that resampling leaves for an in-between frame.
cv::Mat exactBall(const Ball& ball, const cv::Mat& a, const cv::Mat& b, const cv::Mat& truth) {
  cv::Mat forward;
  cv::Mat back;
  const cv::Mat toHalfway = (cv::Mat_<double>(2, 3) << 1, 0, ball.dx / 2, 0, 1, ball.dy / 2);
  const cv::Mat backToHalfway = (cv::Mat_<double>(2, 3) << 1, 0, -ball.dx / 2, 0, 1, -ball.dy / 2);
  cv::warpAffine(a, forward, toHalfway, a.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  cv::warpAffine(b, back, backToHalfway, b.size(), cv::INTER_CUBIC, cv::BORDER_REPLICATE);
  cv::Mat coverage = cv::Mat::zeros(a.size(), CV_8U);
  // Pixel centres lie at .5; the circle takes 4 fraction bits.
  cv::circle(coverage,
             cv::Point(int(std::lround((ball.x + ball.dx / 2 - 0.5) * 16)),
                       int(std::lround((ball.y + ball.dy / 2 - 0.5) * 16))),
             int(std::lround(ball.diameter / 2 * 16)), 255, cv::FILLED, cv::LINE_AA, 4);
  cv::Mat out = truth.clone();
  for (int y = 0; y < a.rows; ++y) {
    for (int x = 0; x < a.cols; ++x) {
      const double share = coverage.at<std::uint8_t>(y, x) / 255.0;
      if (share == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const double moved = 0.5 * (forward.at<cv::Vec3b>(y, x)[c] + back.at<cv::Vec3b>(y, x)[c]);
        out.at<cv::Vec3b>(y, x)[c] =
            cv::saturate_cast<std::uint8_t>(share * moved + (1 - share) * truth.at<cv::Vec3b>(y, x)[c]);
      }
    }
  }
  return out;
}

// Sums of one kind of window's figures.
struct WindowTally {
  double sum = 0;  // of window PSNRs
  int whole = 0;   // windows of at least 30 dB
  void add(double value) {
    sum += value;
    whole += value >= 30 ? 1 : 0;
  }
};

// Sums of one method's figures.
struct Tally {
  WindowTally tight;  // the ball's box grown by 4 pixels
  WindowTally wide;   // wideSide x wideSide
  int balls = 0;
  double frames = 0;  // sum of frame PSNRs
  int scenes = 0;
  void addBall(double tightValue, double wideValue) {
    tight.add(tightValue);
    wide.add(wideValue);
    ++balls;
  }
};

constexpr int methods = 5;
constexpr int exactColumn = 3;
constexpr const char* methodNames[methods] = {"tool", "minterp", "blend", "exact", "true-mv"};

// Two rows for one kind of window: the mean PSNR and the balls found whole.
void printWindows(const char* label, const char* wholeLabel, WindowTally Tally::*kind,
                  const Tally (&tallies)[methods]) {
  std::printf("%-22s", label);
  for (const Tally& tally : tallies)
    std::printf(" %8.2f", tally.balls > 0 ? (tally.*kind).sum / tally.balls : NAN);
  std::printf("\n%-22s", wholeLabel);
  for (const Tally& tally : tallies) {
    char count[32];
    std::snprintf(count, sizeof count, "%d/%d", (tally.*kind).whole, tally.balls);
    std::printf(" %8s", count);
  }
  std::printf("\n");
}

void printMeans(const char* label, const Tally (&tallies)[methods]) {
  printWindows(label, "  balls found whole", &Tally::tight, tallies);
  printWindows("  64x64 windows", "  found whole there", &Tally::wide, tallies);
  std::printf("%-22s", "  whole frame");
  for (const Tally& tally : tallies) {
    if (tally.scenes > 0) {
      std::printf(" %8.2f", tally.frames / tally.scenes);
    } else {
      std::printf(" %8s", "-");
    }
  }
  std::printf("\n");
}

int scoreScenes(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fast-objects score OUT_DIR\n");
    return 2;
  }
  std::vector<fs::path> scenes;
  for (const auto& entry : fs::directory_iterator(argv[2])) {
    if (fs::exists(entry.path() / "balls.txt")) scenes.push_back(entry.path());
  }
  std::sort(scenes.begin(), scenes.end());
  // The tables group scenes by background: the name up to its last '-'.
  std::map<std::string, std::vector<fs::path>> byBackground;
  std::vector<std::string> order;
  for (const fs::path& scene : scenes) {
    const std::string name = scene.filename().string();
    const std::string background = name.substr(0, name.rfind('-'));
    if (byBackground[background].empty()) order.push_back(background);
    byBackground[background].push_back(scene);
  }
  Tally overall[methods];
  bool anyPeer = false;
  for (const std::string& background : order) {
    Tally tallies[methods];
    std::printf("== %s\n%-8s %4s %5s %6s %8s %8s %8s %8s %8s\n", background.c_str(), "scene", "ball", "size",
                "speed", methodNames[0], methodNames[1], methodNames[2], methodNames[3], methodNames[4]);
    for (const fs::path& scene : byBackground[background]) {
      const cv::Mat a = cv::imread((scene / "a.png").string(), cv::IMREAD_COLOR);
      const cv::Mat b = cv::imread((scene / "b.png").string(), cv::IMREAD_COLOR);
      const cv::Mat truth = cv::imread((scene / "gt.png").string(), cv::IMREAD_COLOR);
      if (a.empty() || b.empty() || truth.empty() || a.size() != b.size() || a.size() != truth.size()) {
        std::fprintf(stderr, "fast-objects: cannot read %s\n", scene.c_str());
        return 1;
      }
      std::vector<Ball> balls;
      std::ifstream list(scene / "balls.txt");
      for (Ball ball; list >> ball.x >> ball.y >> ball.dx >> ball.dy >> ball.diameter;) balls.push_back(ball);
      double panX = 0;
      double panY = 0;
      std::ifstream pan(scene / "pan.txt");
      if (!(pan >> panX >> panY)) {
        std::fprintf(stderr, "fast-objects: cannot read %s\n", (scene / "pan.txt").c_str());
        return 1;
      }
      cv::Mat guesses[methods] = {engineHalfway(a, b),
                                  cv::imread((scene / "minterp.png").string(), cv::IMREAD_COLOR),
                                  blendHalfway(a, b), truth, trueMotionHalfway(a, b, balls, panX, panY)};
      const bool peer = !guesses[1].empty() && guesses[1].size() == truth.size();
      anyPeer = anyPeer || peer;
      cv::imwrite((scene / "tool.png").string(), guesses[0]);
      cv::imwrite((scene / "true-mv.png").string(), guesses[4]);
      int index = 0;
      for (const Ball& ball : balls) {
        const cv::Rect box = window(ball, truth);
        const cv::Rect wide = wideWindow(ball, truth);
        std::printf("%-8s %4d %5.1f %6.1f", scene.filename().string().substr(background.size() + 1).c_str(),
                    ++index, ball.diameter, std::hypot(ball.dx, ball.dy));
        for (int m = 0; m < methods; ++m) {
          if (m == 1 && !peer) {
            std::printf(" %8s", "-");
            continue;
          }
          const cv::Mat guess = m == exactColumn ? exactBall(ball, a, b, truth) : guesses[m];
          const double value = psnr8(truth(box), guess(box));
          const double wideValue = psnr8(truth(wide), guess(wide));
          tallies[m].addBall(value, wideValue);
          overall[m].addBall(value, wideValue);
          std::printf(" %8.2f", value);
        }
        std::printf("\n");
      }
      // The exact column is made ball by ball; it has no frame of its own.
      for (int m = 0; m < methods; ++m) {
        if ((m == 1 && !peer) || m == exactColumn) continue;
        const double value = psnr8(truth, guesses[m]);
        tallies[m].frames += value;
        ++tallies[m].scenes;
        overall[m].frames += value;
        ++overall[m].scenes;
      }
    }
    printMeans("mean window PSNR", tallies);
  }
  std::printf("== all backgrounds (%zu scenes)\n%-22s %8s %8s %8s %8s %8s\n", scenes.size(), "",
              methodNames[0], methodNames[1], methodNames[2], methodNames[3], methodNames[4]);
  printMeans("mean window PSNR", overall);
  if (!anyPeer) std::printf("(no minterpolate frames given)\n");
  return 0;
}

}  // namespace

int fastObjects(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "render") return renderScenes(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "score") return scoreScenes(argc, argv);
  std::fprintf(stderr, "usage: fast-objects render DATA_DIR OUT_DIR [WIDTH HEIGHT] | score OUT_DIR\n");
  return 2;
}
