#pragma once
// TStatusProgress: what the status bar shows while long engine work runs: what is being done, a
// progress bar and a Cancel button. Hidden until Start; the window adds it to its status bar once.
#include <QWidget>

class QLabel;
class QProgressBar;
class QToolButton;

class TStatusProgress : public QWidget {
  Q_OBJECT
 public:
  explicit TStatusProgress(QWidget* parent = nullptr);

  // Shows the widget with task (for example "Saving picture.png") at 0 %.
  void Start(const QString& task);
  void SetPercent(int percent);
  // Hides the widget again and enables Cancel for the next task.
  void Finish();

  QString Task() const;
  int Percent() const;
  QToolButton* CancelButton() const { return fCancel; }

 signals:
  // The user asked the work to stop; Cancel stays disabled until Finish.
  void CancelRequested();

 private:
  QLabel* fTask;
  QProgressBar* fBar;
  QToolButton* fCancel;
};
