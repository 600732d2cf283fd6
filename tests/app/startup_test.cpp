// The command line of rgbchannels: the picture named there is the one the window opens at start, in
// place of girl.jpg; a second name is refused with a message naming it; --help and --version answer
// without a window; an unknown option is a usage error.
#include "app/startup.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "app/main_window.h"
#include "app/view_widget.h"
#include "bitmap/iexBitmaps.h"
#include "formats/formats.h"
#include "io/ieio.h"
#include "layers/ieview.h"

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  void arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("run");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("refusalNames");  // a name the refusal must quote, or empty for none
    QTest::newRow("no file") << QStringList{"rgbchannels"} << true << 0 << ""
                             << "";
    QTest::newRow("one file") << QStringList{"rgbchannels", "/pics/a b.tif"} << true << 0 << "/pics/a b.tif"
                              << "";
    QTest::newRow("two files") << QStringList{"rgbchannels", "a.png", "b.png"} << true << 0 << "a.png"
                               << "\"b.png\" was not opened";
    QTest::newRow("three files") << QStringList{"rgbchannels", "a.png", "b.png", "c.png"} << true << 0
                                 << "a.png"
                                 << "\"b.png\", \"c.png\" were not opened";
    QTest::newRow("name after --") << QStringList{"rgbchannels", "--", "-dash.png"} << true << 0
                                   << "-dash.png"
                                   << "";
    QTest::newRow("version") << QStringList{"rgbchannels", "--version"} << false << 0 << ""
                             << "";
    QTest::newRow("help") << QStringList{"rgbchannels", "-h"} << false << 0 << ""
                          << "";
    QTest::newRow("unknown option") << QStringList{"rgbchannels", "--frobnicate"} << false << 2 << ""
                                    << "";
  }
  void arguments() {
    QFETCH(QStringList, args);
    QFETCH(bool, run);
    QFETCH(int, exitCode);
    QFETCH(QString, file);
    QFETCH(QString, refusalNames);
    const TStartupRequest r = ParseStartupArguments(args);
    QCOMPARE(r.run, run);
    QCOMPARE(r.exitCode, exitCode);
    QCOMPARE(r.fileName, file);
    if (refusalNames.isEmpty())
      QVERIFY2(r.refusal.isEmpty(), qPrintable(r.refusal));
    else
      QVERIFY2(r.refusal.contains(refusalNames), qPrintable(r.refusal));
    if (!run) QVERIFY(!r.output.isEmpty());
  }

  // The program itself, for what ends before a window: version, help, usage error.
  void programAnswersWithoutAWindow() {
    const QString exe = QString(RGBCHAN_BINARY_DIR) + "/app/rgbchannels";
    if (!QFile::exists(exe)) QSKIP("rgbchannels has not been built");
    QProcess p;
    p.start(exe, {"--version"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);
    QVERIFY(p.readAllStandardOutput().startsWith("rgbchannels "));
    p.start(exe, {"--frobnicate"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("frobnicate"));
  }

  // The window opens the named file at start (a folder elsewhere, while girl.jpg is in the working
  // folder) and shows its name as it would show girl.jpg's.
  void windowOpensTheNamedFileInsteadOfGirl() {
    QTemporaryDir work, elsewhere;
    const QString old = QDir::currentPath();
    QDir::setCurrent(work.path());
    auto save = [](const QString& path, int w, int h) {
      TIEBitmap b(w, h, ie24RGB);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.Pixels_ie24RGB(x, y) = CreateRGB(uint8_t(x * 3), uint8_t(y * 5), 90);
      TIEIO::CreateFromBitmap(&b)->SaveToFile(path.toStdString(), 0);
    };
    save("girl.jpg", 120, 90);
    const QString named = elsewhere.filePath("named.png");
    save(named, 64, 48);
    QStringList errors;
    {
      MainWindow form;
      form.ShowException = [&errors](const QString& m) { errors << m; };
      form.StartupFileName = named;
      form.show();
      QVERIFY(QTest::qWaitForWindowExposed(&form));
      QCOMPARE(form.AFilename, named);
      QCOMPARE(form.windowTitle(), "RGB Channels - " + named);
      QCOMPARE(form.StatusBar1->PanelText(0), elsewhere.path());
      QCOMPARE(form.StatusBar1->PanelText(1), QString("named.png"));
      QCOMPARE(form.ieBitmapRGB->Width(), 64);
      QCOMPARE(form.ieBitmapRGB->Height(), 48);
      QCOMPARE(form.IEViewOriginal1->View().IEBitmap()->Width(), 64);
      QVERIFY(form.GetRGBChannels1->isEnabled());
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
    QDir::setCurrent(old);
  }
};

int main(int argc, char** argv) {
  IERegisterFormats();
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  StartupTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "startup_test.moc"
