/*
 * A status-bar row of a task label, a percent bar and a Cancel button. It stays hidden until Start
 * shows it, and Finish hides it again. A Cancel click emits CancelRequested only once, because the
 * button disables itself and the label gains " - cancelling" until the next Start.
 */
#include "app/statusprogress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QToolButton>

TStatusProgress::TStatusProgress(QWidget* parent) : QWidget(parent) {
  setObjectName("StatusProgress");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(4, 0, 0, 0);
  row->setSpacing(4);
  fTask = new QLabel(this);
  fTask->setObjectName("ProgressTask");
  fBar = new QProgressBar(this);
  fBar->setObjectName("ProgressBar");
  fBar->setRange(0, 100);
  fBar->setFixedWidth(160);
  // The status bar is 19 pixels high; bar and button keep inside it.
  fBar->setMaximumHeight(15);
  fBar->setTextVisible(true);
  fCancel = new QToolButton(this);
  fCancel->setObjectName("ProgressCancel");
  fCancel->setText("Cancel");
  fCancel->setToolTip("Stop this work and leave everything as it was");
  fCancel->setAutoRaise(true);
  fCancel->setMaximumHeight(17);
  row->addWidget(fTask);
  row->addWidget(fBar);
  row->addWidget(fCancel);
  connect(fCancel, &QToolButton::clicked, this, [this] {
    fCancel->setEnabled(false);
    // Task() reports the label with this suffix until the next Start.
    fTask->setText(fTask->text() + " - cancelling");
    emit CancelRequested();
  });
  hide();
}

void TStatusProgress::Start(const QString& task) {
  fTask->setText(task);
  fBar->setValue(0);
  fCancel->setEnabled(true);
  show();
}

// Out-of-range steps are clamped: 130 shows 100, and -5 shows 0.
void TStatusProgress::SetPercent(int percent) { fBar->setValue(std::clamp(percent, 0, 100)); }

void TStatusProgress::Finish() {
  hide();
  fCancel->setEnabled(true);
}

QString TStatusProgress::Task() const { return fTask->text(); }
int TStatusProgress::Percent() const { return fBar->value(); }
