// The smallest Qt Widgets program with a window, whose start-up the bench times beside the tool's.

#include <QApplication>
#include <QLabel>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("KV3370-5"));
    window.resize(659, 432);
    window.show();
    return app.exec();
}
