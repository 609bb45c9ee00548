// Configuration table files for the tests of the programs that read them.
#include "support/Fixtures.h"

#include "data/ClientDataSet.h"

namespace velkaro::testing {

void WriteConfigFile(const QString& path, const QList<QStringList>& rows)
{
    TClientDataSet table;
    table.FieldDefs() = {TFieldDef {QStringLiteral("Section"), TFieldType::ftString, 20},
        TFieldDef {QStringLiteral("Key"), TFieldType::ftString, 20},
        TFieldDef {QStringLiteral("Value"), TFieldType::ftString, 255}};
    table.CreateDataSet();
    for (const QStringList& r : rows) {
        table.Append();
        for (int i = 0; i < 3; ++i)
            table.Fields(i)->SetAsString(r[i]);
        table.Post();
    }
    table.SaveToFile(path);
}

} // namespace velkaro::testing
