// Responsiveness of the window on a 12-megapixel picture, on the offscreen platform: Get RGB Channels
// (the handler, with its thumbnails, preview and working-view paint), one track-bar step (offset on the
// current layer, working-view paint, preview LayersDrawTo and its paint) and one step of a layer drag
// (model move and working-view paint), each with the working view fitted and at 1:1. A memcpy of the
// picture's bytes is the yardstick of the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/main_window.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"

namespace {

constexpr int kW = 4000, kH = 3000;  // 12 MP

MainWindow* gWindow = nullptr;

void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

// The window with a 12 MP picture opened from a BMP file (built once).
MainWindow& Window() {
  if (gWindow) return *gWindow;
  static QTemporaryDir dir;
  const QString file = dir.filePath("picture.bmp");
  {
    TIEBitmap picture(kW, kH, ie24RGB);
    for (int y = 0; y < kH; ++y) {
      auto* row = reinterpret_cast<TRGB*>(picture.Scanline(y));
      for (int x = 0; x < kW; ++x) row[x] = CreateRGB(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
    }
    auto io = TIEIO::CreateFromBitmap(&picture);
    io->SaveToFile(file.toStdString(), 0);
  }
  gWindow = new MainWindow();
  gWindow->ShowException = [](const QString&) {};  // no girl.jpg in the working folder: expected
  gWindow->show();
  gWindow->ShowException = [](const QString& m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); };
  gWindow->OpenPictureFile(file);
  return *gWindow;
}

// The window after Get RGB Channels, the working view at `zoom` (0: fit).
MainWindow& ChannelWindow(double zoom) {
  MainWindow& w = Window();
  if (w.IEView1->View().LayersCount() != 3) {
    w.Clear1Click();
    w.GetRGBChannels1Click();
  }
  if (zoom == 0)
    w.IEView1->ZoomToFit();
  else
    w.IEView1->SetZoom(zoom);
  w.IEView1->repaint();
  QCoreApplication::processEvents();
  return w;
}

void BM_Memcpy12MP(benchmark::State& state) {
  std::vector<uint8_t> a(size_t(kW) * kH * 3, 7), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(a.size()));
}
BENCHMARK(BM_Memcpy12MP)->Unit(benchmark::kMillisecond);

// Get RGB Channels as the button runs it, with the paints it asks for; Clear between runs is not timed.
void BM_GetRGBChannels12MP(benchmark::State& state) {
  MainWindow& w = Window();
  w.IEView1->ZoomToFit();
  for (auto _ : state) {
    state.PauseTiming();
    w.Clear1Click();
    QCoreApplication::processEvents();
    state.ResumeTiming();
    w.GetRGBChannels1Click();
    w.IEView1->repaint();
    w.Preview1->repaint();
  }
}
BENCHMARK(BM_GetRGBChannels12MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Brightness1Change12MP(benchmark::State& state) {
  MainWindow& w = ChannelWindow(state.range(0) / 100.0);
  int v = 1;
  for (auto _ : state) {
    w.Brightness1->setValue(v);  // runs Brightness1Change: offset, view Update, preview LayersDrawTo
    w.IEView1->repaint();        // the paints the handler asked for, done now instead of later
    w.Preview1->repaint();
    v = v == 1 ? 2 : 1;
  }
}
// Argument: zoom in per cent, 0 = fit.
BENCHMARK(BM_Brightness1Change12MP)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of a track-bar change that the engine does: all layers drawn into the preview bitmap.
void BM_PreviewLayersDrawTo12MP(benchmark::State& state) {
  MainWindow& w = ChannelWindow(0);
  for (auto _ : state) w.IEView1->View().LayersDrawTo(w.Preview1->View().IEBitmap(), true);
}
BENCHMARK(BM_PreviewLayersDrawTo12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerDragStep12MP(benchmark::State& state) {
  MainWindow& w = ChannelWindow(state.range(0) / 100.0);
  TIEViewWidget* view = w.IEView1;
  QWidget* surface = view->viewport();
  const QPoint start = surface->rect().center();
  SendMouse(surface, QEvent::MouseButtonPress, start, Qt::LeftButton);
  int dx = 1;
  for (auto _ : state) {
    // One pointer step while the button is held.
    SendMouse(surface, QEvent::MouseMove, start + QPoint(dx * 3, 0), Qt::LeftButton);
    surface->repaint();
    dx = dx == 1 ? 2 : 1;
  }
  SendMouse(surface, QEvent::MouseButtonRelease, start, Qt::NoButton);
}
BENCHMARK(BM_LayerDragStep12MP)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  IERegisterFormats();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gWindow;
  return 0;
}
