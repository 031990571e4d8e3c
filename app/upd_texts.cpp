// The player's texts: the outcome's report texts and names, the window
// title and the dialog's texts; contracts in upd.h. The texts are
// GBK (code page 936) written as byte escapes, so neither the source nor the
// execution character set can change them.
#include "app/upd.h"
#include "app/upd_online.h"

#include <cstdio>
#include <cstring>

// "Zanthor V1.01  更新程式"
const char UPD_WINDOW_TITLE[] = "Zanthor V1.01  " "\xB8\xFC\xD0\xC2\xB3\xCC\xCA\xBD";
// "要执行更新吗？"
const char UPD_TEXT_QUESTION[] = "\xD2\xAA\xD6\xB4\xD0\xD0\xB8\xFC\xD0\xC2\xC2\xF0\xA3\xBF";
// "确定"
const char UPD_TEXT_OK[] = "\xC8\xB7\xB6\xA8";
// "取消"
const char UPD_TEXT_CANCEL[] = "\xC8\xA1\xCF\xFB";
// "请选择游戏资料夹："
const char UPD_TEXT_BROWSE_TITLE[] =
    "\xC7\xEB\xD1\xA1\xD4\xF1\xD3\xCE\xCF\xB7\xD7\xCA\xC1\xCF\xBC\xD0\xA3\xBA";
// "请选择游戏所在的资料夹"
const char UPD_TEXT_WRONG_FOLDER[] =
    "\xC7\xEB\xD1\xA1\xD4\xF1\xD3\xCE\xCF\xB7\xCB\xF9\xD4\xDA\xB5\xC4\xD7\xCA\xC1\xCF\xBC\xD0";

namespace {

// The progress line's texts by stage; the percentage follows after a space.
constexpr const char* PROGRESS_TEXTS[] = {
    // UPD_STAGE_GAME_EXE: "正在更新游戏程式…"
    "\xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2\xD3\xCE\xCF\xB7\xB3\xCC\xCA\xBD\xA1\xAD",
    // UPD_STAGE_PACK: "正在更新资料档…"
    "\xD5\xFD\xD4\xDA\xB8\xFC\xD0\xC2\xD7\xCA\xC1\xCF\xB5\xB5\xA1\xAD",
    // UPD_STAGE_FINISH: "正在完成更新…"
    "\xD5\xFD\xD4\xDA\xCD\xEA\xB3\xC9\xB8\xFC\xD0\xC2\xA1\xAD",
    // UPD_STAGE_DOWNLOAD: "正在下载更新…"
    "\xD5\xFD\xD4\xDA\xCF\xC2\xD4\xD8\xB8\xFC\xD0\xC2\xA1\xAD",
};
static_assert(UPD_STAGE_DOWNLOAD == 3, "the progress texts are indexed by stage");

struct Report {
  uint32_t bit;
  const char* name;
  const char* text;
};

// Tested in this order; the first bit set chooses.
constexpr Report REPORTS[] = {
    // "更新完成 !"
    {UPD_DONE, "UPD_DONE", "\xB8\xFC\xD0\xC2\xCD\xEA\xB3\xC9\x20\x21"},
    // "您已经更新过了。"
    {UPD_ALREADY_APPLIED, "UPD_ALREADY_APPLIED",
     "\xC4\xFA\xD2\xD1\xBE\xAD\xB8\xFC\xD0\xC2\xB9\xFD\xC1\xCB\xA1\xA3"},
    // "更新失败，游戏档案错误，请重新安装游戏。"
    {UPD_GAME_DAMAGED, "UPD_GAME_DAMAGED",
     "\xB8\xFC\xD0\xC2\xCA\xA7\xB0\xDC\xA3\xAC\xD3\xCE\xCF\xB7\xB5\xB5\xB0\xB8\xB4\xED\xCE\xF3"
     "\xA3\xAC\xC7\xEB\xD6\xD8\xD0\xC2\xB0\xB2\xD7\xB0\xD3\xCE\xCF\xB7\xA1\xA3"},
    // "更新失败，更新档案错误，您的更新档损毁无法执行。"
    {UPD_PACKAGE_DAMAGED, "UPD_PACKAGE_DAMAGED",
     "\xB8\xFC\xD0\xC2\xCA\xA7\xB0\xDC\xA3\xAC\xB8\xFC\xD0\xC2\xB5\xB5\xB0\xB8\xB4\xED\xCE\xF3"
     "\xA3\xAC\xC4\xFA\xB5\xC4\xB8\xFC\xD0\xC2\xB5\xB5\xCB\xF0\xBB\xD9\xCE\xDE\xB7\xA8\xD6\xB4"
     "\xD0\xD0\xA1\xA3"},
    // "更新失败，无法连接更新伺服器，请检查网路连线后再试。"
    {UPD_NETWORK_FAILED, "UPD_NETWORK_FAILED",
     "\xB8\xFC\xD0\xC2\xCA\xA7\xB0\xDC\xA3\xAC\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3\xB8\xFC"
     "\xD0\xC2\xCB\xC5\xB7\xFE\xC6\xF7\xA3\xAC\xC7\xEB\xBC\xEC\xB2\xE9\xCD\xF8\xC2\xB7"
     "\xC1\xAC\xCF\xDF\xBA\xF3\xD4\xD9\xCA\xD4\xA1\xA3"},
    // "更新失败，请检查：\n是否硬碟空间不足，\n游戏是否有安装完成，\n游戏是否正在执行中。"
    {UPD_FAILED, "UPD_FAILED",
     "\xB8\xFC\xD0\xC2\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xBC\xEC\xB2\xE9\xA3\xBA\x0A"
     "\xCA\xC7\xB7\xF1\xD3\xB2\xB5\xFA\xBF\xD5\xBC\xE4\xB2\xBB\xD7\xE3\xA3\xAC\x0A"
     "\xD3\xCE\xCF\xB7\xCA\xC7\xB7\xF1\xD3\xD0\xB0\xB2\xD7\xB0\xCD\xEA\xB3\xC9\xA3\xAC\x0A"
     "\xD3\xCE\xCF\xB7\xCA\xC7\xB7\xF1\xD5\xFD\xD4\xDA\xD6\xB4\xD0\xD0\xD6\xD0\xA1\xA3"},
};

const Report* report_for(uint32_t outcome) {
  for (const Report& r : REPORTS) {
    if (outcome & r.bit) return &r;
  }
  return nullptr;
}

}  // namespace

const char* upd_report_text(uint32_t outcome) {
  const Report* r = report_for(outcome);
  return r ? r->text : nullptr;
}

const char* upd_outcome_name(uint32_t outcome) {
  const Report* r = report_for(outcome);
  return r ? r->name : "none";
}

int32_t upd_progress_percent(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  // done < total <= 2^32: the product stays far inside int64_t.
  return static_cast<int32_t>(done * 100 / total);
}

int32_t upd_progress_text(int32_t stage, int32_t percent, char* dst, int32_t capacity) {
  if (!dst || capacity <= 0) return -1;
  dst[0] = '\0';
  constexpr int32_t stages = static_cast<int32_t>(sizeof PROGRESS_TEXTS / sizeof PROGRESS_TEXTS[0]);
  if (stage < 0 || stage >= stages || percent < 0 || percent > 100) return -1;
  char line[64];
  int n = std::snprintf(line, sizeof line, "%s %d%%", PROGRESS_TEXTS[stage], static_cast<int>(percent));
  if (n < 0 || n >= capacity || static_cast<size_t>(n) >= sizeof line) return -1;
  std::memcpy(dst, line, static_cast<size_t>(n) + 1);
  return 0;
}
