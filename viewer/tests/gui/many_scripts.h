// Texts in many scripts for the layout tests: long enough to wrap in a chat row, a bubble or a
// message row, each drawing characters from another font (DejaVu, Noto Sans CJK, Symbola) and some
// right to left.
#pragma once

#include <string>
#include <vector>

namespace gui_tests {

inline const std::vector<std::string>& many_scripts() {
    static const std::vector<std::string> texts = {
        "中文：请重新启动计算机，然后再试一次，谢谢你的帮助和耐心",
        "日本語：再起動してから、もう一度お試しください。よろしくお願いします",
        "한국어: 컴퓨터를 다시 시작한 다음 다시 시도해 주세요 감사합니다",
        "עברית: נא להפעיל מחדש את המחשב ולנסות שוב, תודה רבה על הסבלנות",
        "العربية: يرجى إعادة تشغيل الحاسوب ثم المحاولة مرة أخرى، شكرا جزيلا",
        "Emoji 😀 👍 🎉 ✅ ❌ done ✓ and a few more words here to wrap in the row",
        "Ελληνικά: παρακαλώ επανεκκινήστε τον υπολογιστή και δοκιμάστε ξανά",
        "חדר 12 קומה 3: the printer at dana@example.com לא עובדת",
        "Grüße aus Köln, bitte öffnen Sie die Datei und starten Sie neu",
    };
    return texts;
}

// Names of the people who wrote them.
inline const std::vector<std::string>& many_script_names() {
    static const std::vector<std::string> names = {"王小明", "佐藤", "김민준", "דנה כהן", "أحمد", "Ann 😀", "Νίκος", "רון", "Jürgen"};
    return names;
}

}  // namespace gui_tests
