// The user's language: chosen from the environment by the desktop's rules among the catalogues
// the build wrote into the bundle's locale.db, and spoken by the terminal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "definitions/catalogue.h"
#include "definitions/locale_string_database.h"
#include "installer_app/context.h"
#include "installer_app/run_outcome.h"
#include "installer_app/user_languages.h"
#include "terminal_shell.h"

namespace Kestrin::ClientInstaller {
namespace {

using StringLocalization::Catalogue;
using StringLocalization::LocaleStringDatabase;

constexpr int kOpenReadOnly = 1;

// Each call opens a store of its own, so a language_ set in one test or case does not carry over
// into the next.
std::unique_ptr<LocaleStringDatabase> OpenStore() {
    auto store = std::make_unique<LocaleStringDatabase>(TOVI_LOCALE_BUNDLE);
    store->Open(kOpenReadOnly);
    return store;
}

// The language the Installer chooses under an environment (unset where nullopt).
std::string ChosenUnder(std::optional<std::string> language, std::optional<std::string> all,
                        std::optional<std::string> messages, std::optional<std::string> lang) {
    // All four variables are written for every case, so neither the previous case nor the
    // machine's own settings can influence the choice.
    const std::pair<const char*, std::optional<std::string>> variables[] = {
        {"LANGUAGE", language}, {"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}};
    for (const auto& [name, value] : variables) {
        // An empty string is set as an empty variable, which is not the same as unset: one case
        // below has an empty LANGUAGE and must go on to LC_ALL.
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // The variables must be in place before UserLanguages reads them. ChooseLanguage then matches
    // that list against the store's catalogues and leaves its result in language_.
    auto store = OpenStore();
    store->ChooseLanguage(UserLanguages());
    return store->language_;
}

TEST(Language, ComesFromTheEnvironmentByTheDesktopsRules) {
    const std::nullopt_t unset = std::nullopt;
    // With LANGUAGE sv:fr there is no Swedish catalogue, so fr is taken before LANG's German is
    // considered. With pt:fr the answer is fr and not pt_BR: an exact fit later in the list beats
    // another country's variant. LC_ALL=C ends in English although LANG names German, so C counts
    // as a choice and is not skipped.
    struct Case {
        std::optional<std::string> language, all, messages, lang;
        const char* chosen;
    } cases[] = {
        {unset, unset, unset, "de_DE.UTF-8", "de"},
        {unset, unset, unset, "fr_CA.UTF-8", "fr"},
        {unset, unset, unset, "pt_BR.UTF-8", "pt_BR"},
        {unset, unset, unset, "zh_CN.UTF-8", "zh_CN"},
        {unset, unset, unset, "ar_EG.UTF-8", "ar"},
        {unset, unset, unset, "he_IL.UTF-8", "he"},
        // LANGUAGE's list first, in its order.
        {"pt_BR:fr", unset, unset, "de_DE.UTF-8", "pt_BR"},
        {"sv:fr", unset, unset, "de_DE.UTF-8", "fr"},
        {"pt:fr", unset, unset, unset, "fr"},
        // Then LC_ALL, LC_MESSAGES, LANG.
        {"", "ja_JP.UTF-8", "ko_KR.UTF-8", "de_DE.UTF-8", "ja"},
        {unset, unset, "ko_KR.UTF-8", "de_DE.UTF-8", "ko"},
        {unset, "C", unset, "de_DE.UTF-8", "en"},
        // Another country of a language that has a catalogue, when nothing fits exactly.
        {unset, unset, unset, "pt_PT.UTF-8", "pt_BR"},
        {unset, unset, unset, "zh_SG.UTF-8", "zh_CN"},
        // Never across Chinese scripts; an unknown language, or none, is English.
        {unset, unset, unset, "zh_TW.UTF-8", "en"},
        {unset, unset, unset, "sv_SE.UTF-8", "en"},
        {"xx", unset, unset, "yy_ZZ.UTF-8", "en"},
        {unset, unset, unset, "C.UTF-8", "en"},
        {unset, unset, unset, unset, "en"},
    };
    for (const auto& test : cases) {
        // The message spells out (unset), so that a failing case with an empty variable can be
        // told from one without it.
        EXPECT_EQ(ChosenUnder(test.language, test.all, test.messages, test.lang), test.chosen)
            << "LANGUAGE=" << test.language.value_or("(unset)")
            << " LC_ALL=" << test.all.value_or("(unset)")
            << " LC_MESSAGES=" << test.messages.value_or("(unset)")
            << " LANG=" << test.lang.value_or("(unset)");
    }
}

TEST(Language, TheStoreHoldsEveryCatalogueWithItsDirectionAndPluralRule) {
    auto store = OpenStore();
    // Loaded before language_ is touched, this is the reference: its message ids are the ones each
    // other catalogue has to contain.
    const Catalogue english = store->LoadCatalogue();
    // Guards the loop below, which would check next to nothing if the reference came back empty.
    ASSERT_GT(english.messages.size(), 90u);
    // Compared as an ordered list, so adding a catalogue means adding its code here at its sorted
    // place.
    EXPECT_EQ(store->Languages(),
              (std::vector<std::string>{"ar", "de", "en", "es", "fr", "he", "it", "ja", "ko", "nl",
                                        "pl", "pt_BR", "ru", "tr", "zh_CN"}));
    for (const auto& language : store->Languages()) {
        // Setting language_ directly passes over ChooseLanguage, so each catalogue can be loaded
        // whatever the environment says.
        store->language_ = language;
        const Catalogue words = store->LoadCatalogue();
        EXPECT_EQ(words.language, language);
        EXPECT_EQ(words.direction, language == "ar" || language == "he" ? "rtl" : "ltr")
            << language;
        // Every English text in every language.
        for (const auto& [id, forms] : english.messages) {
            // Proves only that the id is present. The check after the loop catches a catalogue
            // that merely repeats the English, using one message as a sample.
            EXPECT_EQ(words.messages.count(id), 1u) << language << ": " << id;
        }
        if (language != "en") {
            EXPECT_NE(words.Text("Tovi is installed."), "Tovi is installed.") << language;
        }
    }

    // Russian picks the form by the last digits: 21 ends in 1 and reads like 1, but 11 is an
    // exception and goes with 3. The English pair serves as the key, and {n} stays in the result
    // for the caller to fill in.
    store->language_ = "ru";
    const Catalogue russian = store->LoadCatalogue();
    const char* one = "About {n} second left";
    const char* other = "About {n} seconds left";
    EXPECT_EQ(russian.Plural(one, other, 1), "Осталось около {n} секунды");
    EXPECT_EQ(russian.Plural(one, other, 21), "Осталось около {n} секунды");
    EXPECT_EQ(russian.Plural(one, other, 3), "Осталось около {n} секунд");
    EXPECT_EQ(russian.Plural(one, other, 11), "Осталось около {n} секунд");
    EXPECT_EQ(russian.Tag(), "ru");
    store->language_ = "pt_BR";
    // The store spells the code with an underscore, while the tag takes the hyphen used in web
    // language tags: pt_BR becomes pt-BR.
    EXPECT_EQ(store->LoadCatalogue().Tag(), "pt-BR");
    // A language the store lacks shows the texts as written.
    store->language_ = "sv";
    EXPECT_EQ(store->LoadCatalogue().Text("Tovi is installed."), "Tovi is installed.");
}

// The terminal writing into memory in German.
TEST(Language, TheTerminalSpeaksGermanAndKeepsItsLayout) {
    auto store = OpenStore();
    // The list is given directly, so the environment plays no part. The first two entries have no
    // catalogue of that exact name; de has.
    store->ChooseLanguage({"de_DE.UTF-8", "de_DE", "de", "C"});
    Context context(0, nullptr);
    // The context carries the German words to both shells and, further down, to OutcomeText.
    context.words = std::make_shared<const Catalogue>(store->LoadCatalogue());
    char* text = nullptr;
    size_t size = 0;
    // The stream allocates the buffer itself and updates text and size on a flush or close, so
    // neither may be read before then.
    std::FILE* out = open_memstream(&text, &size);
    {
        // With false the shell writes whole lines that end in a newline. Its scope ends before the
        // stream is closed, as does that of the second shell.
        TerminalShell shell(out, out, false);
        shell.SetupAppWindow(&context);
        shell.SendPageMessage("phase", "definitions");
        // The fraction is cut off and not rounded: 16.7 is expected as 16, with a no-break space
        // before the percent sign.
        shell.SendPageMessage("downloadpctres", 16.7);
        shell.SendPageMessage("stalled", uint64_t{15});
    }
    {
        // With true the shell redraws a single line: a carriage return, the escape that clears to
        // the end of the line, then the words and a bar.
        TerminalShell shell(out, out, true);
        shell.SetupAppWindow(&context);
        shell.SendPageMessage("phase", "install");
        // The words are padded to 31 columns: "Wird installiert" has 16 characters, so 15 spaces
        // follow before the bar. The bar has 30 cells, of which 50 percent fills 15.
        shell.SendPageMessage("installpctres", 50);
    }
    // Closing flushes what is left and settles text and size. The buffer then belongs to the
    // caller, so it is copied before being freed.
    std::fclose(out);
    const std::string output(text, size);
    std::free(text);
    EXPECT_NE(output.find("Tovi-Installationsprogramm "), std::string::npos) << output;
    EXPECT_NE(output.find("Schutz-Updates werden heruntergeladen: 16\u00a0%\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("Der Server antwortet seit 15 Sekunden nicht;"), std::string::npos)
        << output;
    // The bar starts at the same column whatever the phase's words.
    EXPECT_NE(output.find("\r\033[KWird installiert" + std::string(31 - 16, ' ') +
                          " [###############---------------] 50\u00a0%"),
              std::string::npos)
        << output;

    // A failed precheck shows its translated reason alone, with no sentence around it.
    EXPECT_EQ(OutcomeText({RunOutcome::Kind::PrecheckFailed, "Not enough space on your drive"},
                          *context.words),
              "Nicht genügend Speicherplatz auf Ihrem Laufwerk");
    // A missing item is put inside a translated sentence, while the item's own text comes through
    // as given.
    EXPECT_EQ(OutcomeText({RunOutcome::Kind::ItemMissing, "Missing scanner"}, *context.words),
              "Die Installation ist unvollständig: Missing scanner");
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
