// prompt-render [FOLDER]: draws the window of each tone at 96 and 144 DPI
// into FOLDER (default "."), as prompt-<tone>-<dpi>.png.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/canvas.hpp"
#include "desktop/fonts.hpp"
#include "desktop/layout.hpp"
#include "desktop/paint.hpp"
#include "labels/png.hpp"

namespace {

using namespace zm::desktop;
namespace fs = std::filesystem;

// One picture to draw: name goes into the file name, prompt supplies the text and tone, view the
// interaction state passed to the painter.
struct Sample {
  const char* name;
  Prompt prompt;
  View view;
};

// Base text shared by the plain and warning samples. One fact has a value of spaces only, so the
// layout is also given a blank value.
Prompt linkPrompt() {
  Prompt p;
  p.Title = "Зенвир Мостин: подключение к кабинету";
  p.Instruction = "Подключить к ООО «Ромашка и партнёры»?";
  p.Facts = {{"ИНН", "7701234567"}, {"Запросил", "ivanova@romashka.ru"}, {"Сервер", "Зенвир, боевой · lk.zenvirmostin.ru"},
             {"Пусто", "   "}};
  p.Content = "Компания сможет печатать на принтерах этого компьютера.";
  p.Caution = "Не нажимали «Подключить» в кабинете? Выберите «Не подключать».";
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  return p;
}

// Each tone in a state worth seeing: the focus ring, a closed accept
// button, a hovered close button, a one-button notice.
std::vector<Sample> samples() {
  Prompt none = linkPrompt();
  // Starts from the same base, so the title and facts stay as they are and only the tone, wording
  // and button labels differ.
  Prompt warning = linkPrompt();
  warning.Tone = ToneWarning;
  warning.Instruction = "Переключить на ООО «Ромашка и партнёры»?";
  warning.Content = "Сейчас Мостин подключён к ООО «Лютик». Её задания перестанут сюда приходить, запись будет отозвана.";
  warning.Caution = "Не нажимали «Переключить» в кабинете? Выберите «Оставить как есть».";
  warning.DeclineLabel = "Оставить как есть";
  warning.AcceptLabel = "Переключить";
  // Built from an empty Prompt, not from linkPrompt(): with no AcceptLabel set, this is a notice
  // with a single button. The success sample does the same.
  Prompt error;
  error.Tone = ToneError;
  error.Instruction = "Запрос устарел";
  error.Content = "Подтвердить можно в течение 2 минут. Мостин не подключён, ничего не изменилось. Вернитесь в кабинет и нажмите «Подключить» снова.";
  error.DeclineLabel = "Закрыть";
  Prompt success;
  success.Tone = ToneSuccess;
  success.Instruction = "Мостин подключён к ООО «Ромашка и партнёры»";
  success.Facts = {{"ИНН", "7701234567"}, {"Сервер", "lk.zenvirmostin.ru"}};
  success.Content = "Не вы? Откройте настройки Мостина и нажмите «Отключить».";
  success.DeclineLabel = "Закрыть";
  // The views are filled by position, so their values must follow the field order of View.
  return {{"none", none, {true, TargetAccept, true, TargetNone, TargetNone}},
          {"warning", warning, {false, TargetDecline, false, TargetNone, TargetAccept}},
          {"error", error, {false, TargetDecline, false, TargetNone, TargetClose}},
          {"success", success, {false, TargetDecline, true, TargetNone, TargetNone}}};
}

// Fonts, layout and painting must share one dpi: the layout measures with the same fonts that
// PaintPrompt draws with, and the canvas takes its size from that layout. If the fonts or the PNG
// fail, the reason goes to stderr and the result is false.
bool render(const Sample& s, int dpi, const fs::path& dir) {
  auto fonts = Fonts::Open(dpi);
  if (!fonts) return std::fprintf(stderr, "%s\n", fonts.error().Text().c_str()), false;
  const Layout l = layoutPrompt(dpi, **fonts, s.prompt);
  Canvas c(l.width, l.height);
  PaintPrompt(c, **fonts, l, s.prompt.Tone, s.view);
  auto png = zm::labels::PNGFromBGRA(c.Width(), c.Height(), c.Pixels());
  if (!png) return std::fprintf(stderr, "%s\n", png.error().Text().c_str()), false;
  // The warning sample at 144 gives prompt-warning-144.png, so a second run replaces the earlier
  // pictures.
  const fs::path file = dir / ("prompt-" + std::string(s.name) + "-" + std::to_string(dpi) + ".png");
  std::ofstream(file, std::ios::binary) << *png;
  std::printf("%s %dx%d\n", file.c_str(), l.width, l.height);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? argv[1] : ".";
  std::error_code ec;
  // The error_code form does not throw if the folder cannot be made.
  fs::create_directories(dir, ec);
  // Four samples at two densities make eight pictures; the first failed render ends the run with
  // exit code 1.
  for (const Sample& s : samples())
    for (int dpi : {96, 144})
      if (!render(s, dpi, dir)) return 1;
  return 0;
}
