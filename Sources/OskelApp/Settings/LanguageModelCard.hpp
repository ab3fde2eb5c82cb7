#pragma once

// The General page's card for the on-device language model: the server's address and model, its state,
// and a search of the usual local ports.

#include "Kit/Jobs.hpp"
#include "Language/LocalModel.hpp"
#include "Settings/SettingsBlocks.hpp"

#include <vector>

class QLineEdit;
class QPushButton;

namespace oskel {

class OskelModel;

class LanguageModelCard : public SettingsGroup {
    Q_OBJECT

public:
    explicit LanguageModelCard(OskelModel& model, QWidget* parent = nullptr);
    ~LanguageModelCard() override;

    // The ports "Find one on this computer" tries, in order, and the limits of that search (tests set them).
    void setSearch(std::vector<int> ports, LocalModelLimits limits);

    // Stores the address field's text unless the language model's layer refuses it.
    void storeAddress();
    void storeModel();
    // Looks for a server on the usual ports off the GUI thread; the first that answers is stored.
    void findServer();

    QLineEdit* addressField() const { return address_; }
    QLineEdit* modelField() const { return modelName_; }
    // The refusal under the address; hidden while there is none.
    QLabel* refusalLabel() const { return refusal_; }
    QLabel* statusLabel() const { return status_; }
    QPushButton* findButton() const { return find_; }

signals:
    // A search ended, with or without a server.
    void searchEnded();

private:
    void showStatus();

    OskelModel& model_;
    QLineEdit* address_;
    QLineEdit* modelName_;
    SettingsLabel* refusal_;
    SettingsLabel* status_;
    QPushButton* find_;
    QString storedAddress_;
    QString storedModel_;
    std::vector<int> ports_ = usualModelPorts;
    LocalModelLimits limits_;
    JobHandle search_;
};

} // namespace oskel
