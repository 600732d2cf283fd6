#include "app/enginework.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <exception>
#include <stdexcept>
#include <thread>

#include "app/statusprogress.h"
#include "io/ieio.h"
#include "proc/ieproc.h"

namespace {

std::atomic<bool> gBusy{false};

// Holds back user input while work runs, except what reaches the Cancel button; Escape and closing a
// window ask the work to stop instead.
class TInputHold : public QObject {
 public:
  TInputHold(QWidget* cancelButton, std::function<void()> requestStop)
      : fCancel(cancelButton), fRequestStop(std::move(requestStop)) {
    qApp->installEventFilter(this);
  }
  ~TInputHold() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* target, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Close:
        if (target->isWidgetType() && static_cast<QWidget*>(target)->isWindow()) {
          fRequestStop();
          e->ignore();
          return true;
        }
        return false;
      case QEvent::KeyPress:
        if (static_cast<QKeyEvent*>(e)->key() == Qt::Key_Escape) {
          fRequestStop();
          return true;
        }
        return !ToCancel(target);
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
        // The window system's mouse events reach the window first and are passed on from there to the
        // widget under the pointer: one over Cancel goes on its way.
        if (target->isWindowType())
          return !OverCancel(static_cast<QMouseEvent*>(e)->globalPosition().toPoint());
        return !ToCancel(target);
      case QEvent::KeyRelease:
      case QEvent::Shortcut:
      case QEvent::ShortcutOverride:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
      case QEvent::DragEnter:
      case QEvent::DragMove:
      case QEvent::Drop:
        return !ToCancel(target);
      default:
        return false;
    }
  }

 private:
  bool ToCancel(QObject* target) const { return fCancel && target == fCancel; }
  bool OverCancel(QPoint global) const {
    QWidget* under = QApplication::widgetAt(global);
    return fCancel && under && (under == fCancel || fCancel->isAncestorOf(under));
  }
  QWidget* fCancel;
  std::function<void()> fRequestStop;
};

}  // namespace

void TEngineWorkControl::Report(int percent) {
  const int count = std::max(1, fStageCount.load());
  const int stage = std::clamp(fStage.load(), 0, count - 1);
  fPercent = (stage * 100 + std::clamp(percent, 0, 100)) / count;
}

void TEngineWorkControl::SetStage(int index, int count) {
  fStageCount = std::max(1, count);
  fStage = index;
  Report(0);
}

void TEngineWorkControl::Watch(TIEIO& io) {
  auto previous = io.OnProgress;
  io.OnProgress = [this, &io, previous](void* sender, int percent) {
    if (previous) previous(sender, percent);
    Report(percent);
    // The codecs look at the abort flag right after each progress step.
    if (StopRequested()) io.SetAborting(true);
  };
  fRestore.push_back([&io, previous] { io.OnProgress = previous; });
}

void TEngineWorkControl::Watch(TIEProc& proc) {
  auto previous = proc.OnProgress;
  proc.OnProgress = [this, previous](TIEProc* sender, int percent) {
    if (previous) previous(sender, percent);
    Report(percent);
  };
  fRestore.push_back([&proc, previous] { proc.OnProgress = previous; });
}

TIEWorkHooks TEngineWorkControl::Hooks(std::function<void(int percent)> also) {
  TIEWorkHooks hooks;
  // The window's progress takes the value first, so that a handler that waits still shows it.
  hooks.OnProgress = [this, also = std::move(also)](int percent) {
    Report(percent);
    if (also) also(percent);
  };
  hooks.StopRequested = [this] { return StopRequested(); };
  return hooks;
}

void TEngineWorkControl::RestoreHandlers() {
  for (auto it = fRestore.rbegin(); it != fRestore.rend(); ++it) (*it)();
  fRestore.clear();
}

bool TEngineWork::Busy() { return gBusy.load(); }

TEngineWorkOutcome TEngineWork::Run(const QString& task,
                                    const std::function<bool(TEngineWorkControl&)>& work) {
  // A nested run would share the objects of the one under way; the input hold prevents it, so this
  // is a programming error.
  if (gBusy.exchange(true)) throw std::logic_error("Another task is still running");
  struct ClearBusy {
    ~ClearBusy() { gBusy = false; }
  } clearBusy;

  TEngineWorkControl control;
  QEventLoop loop;
  std::exception_ptr error;
  bool completed = false;
  std::thread worker([&] {
    try {
      completed = work(control);
    } catch (...) {
      error = std::current_exception();
    }
    control.RestoreHandlers();
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });

  QElapsedTimer clock;
  clock.start();
  QTimer tick;
  tick.setInterval(40);
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (!fProgress) return;
    if (fProgress->isHidden() && clock.elapsed() >= kShowAfter.count()) fProgress->Start(task);
    if (!fProgress->isHidden()) fProgress->SetPercent(control.Percent());
  });
  QMetaObject::Connection cancel;
  if (fProgress)
    cancel =
        QObject::connect(fProgress, &TStatusProgress::CancelRequested, &loop, [&] { control.RequestStop(); });
  {
    TInputHold hold(fProgress ? fProgress->CancelButton() : nullptr, [&] { control.RequestStop(); });
    QApplication::setOverrideCursor(Qt::BusyCursor);
    tick.start();
    loop.exec();
    tick.stop();
    QApplication::restoreOverrideCursor();
  }
  worker.join();
  if (cancel) QObject::disconnect(cancel);
  if (fProgress) fProgress->Finish();
  // Views do not draw the objects the work used while it ran (see TIEViewWidget); those that wanted to
  // draw then do it now.
  for (QWidget* w : QApplication::topLevelWidgets()) w->update();
  if (error) std::rethrow_exception(error);
  return control.StopRequested() && !completed ? TEngineWorkOutcome::Cancelled : TEngineWorkOutcome::Finished;
}
