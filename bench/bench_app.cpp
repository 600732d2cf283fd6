// Responsiveness of the window on a 12-megapixel picture: one track-bar change (offsets on the current
// layer, working-view repaint, preview LayersDrawTo and its repaint) and one step of a layer drag
// (model move and working-view repaint). The window runs on the offscreen platform. A memcpy of the
// picture's bytes is the yardstick of the same run.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "app/Unit1.h"
#include "app/ieviewwidget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "layers/ieview.h"

namespace {

constexpr int kW = 4000, kH = 3000;  // 12 MP

TForm1* gForm = nullptr;

void SendMouse(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(pos), w->mapToGlobal(QPointF(pos)), Qt::LeftButton, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}

// The window after Get RGB Channels on a 12 MP picture (built once).
TForm1& ChannelForm() {
  if (gForm) return *gForm;
  gForm = new TForm1();
  gForm->ShowException = [](const QString& m) { std::fprintf(stderr, "error: %s\n", qPrintable(m)); };
  gForm->show();  // no girl.jpg in the working folder: the start-up picture is reported missing
  TIEBitmap* rgb = gForm->ieBitmapRGB;
  rgb->Allocate(kW, kH, ie24RGB);
  for (int y = 0; y < kH; ++y) {
    auto* row = reinterpret_cast<TRGB*>(rgb->Scanline(y));
    for (int x = 0; x < kW; ++x) row[x] = CreateRGB(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
  }
  gForm->GetRGBChannels1Click();
  QCoreApplication::processEvents();
  return *gForm;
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

void BM_Brightness1Change12MP(benchmark::State& state) {
  TForm1& f = ChannelForm();
  int v = 1;
  for (auto _ : state) {
    f.Brightness1->setValue(v);  // runs Brightness1Change: offsets, view Update, preview LayersDrawTo
    f.IEView1->repaint();        // the paints the handler asked for, done now instead of later
    f.Preview1->repaint();
    v = v == 1 ? 2 : 1;
  }
}
BENCHMARK(BM_Brightness1Change12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// The part of a track-bar change that the engine does: all layers drawn into the preview bitmap.
void BM_PreviewLayersDrawTo12MP(benchmark::State& state) {
  TForm1& f = ChannelForm();
  for (auto _ : state) f.IEView1->View().LayersDrawTo(f.Preview1->View().IEBitmap(), true);
}
BENCHMARK(BM_PreviewLayersDrawTo12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerDragStep12MP(benchmark::State& state) {
  TForm1& f = ChannelForm();
  TIEViewWidget* view = f.IEView1;
  const QPoint start = view->rect().center();
  SendMouse(view, QEvent::MouseButtonPress, start, Qt::LeftButton);
  int dx = 1;
  for (auto _ : state) {
    // One pointer step while the button is held.
    SendMouse(view, QEvent::MouseMove, start + QPoint(dx * 3, 0), Qt::LeftButton);
    view->repaint();
    dx = dx == 1 ? 2 : 1;
  }
  SendMouse(view, QEvent::MouseButtonRelease, start, Qt::NoButton);
}
BENCHMARK(BM_LayerDragStep12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  IERegisterFormats();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete gForm;
  return 0;
}
