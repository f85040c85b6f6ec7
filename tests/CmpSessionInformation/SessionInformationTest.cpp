// The session information records and the two shell commands over the test shell.

#include "../support/DeviceFixture.h"

using devtest::Device;
using SessionInformation = Device;

// Adds, changes and removes session records through the SessionInfo functions and reads the same
// records back as text through the shell commands sessinfo-list and sessinfo-getcnt. The value
// returned when adding is both the record and the handle for later calls, and it stops being valid
// once the record is removed. The second test lets the device create the session and checks that
// shutdown takes the commands away again.
TEST_F(SessionInformation, TextsAreCutAndMissingTextsEmpty)
{
    Start("");
    RTS_RESULT r = ERR_FAILED;
    // 300 characters are longer than the field, so 255 remain in front of the terminator.
    const std::string longName(300, 'n');
    // The client type is one without a name, so the listing prints it as 0x12345678. The missing
    // texts must end up as empty strings and not as null pointers.
    auto *a = static_cast<SESSION_INFO *>(
        SessionInfoAddSession(0x12345678, 5, 0xFFFF, nullptr, longName.c_str(), nullptr, nullptr, nullptr, nullptr, &r));
    ASSERT_EQ(r, ERR_OK);
    EXPECT_EQ(strlen(a->szClientName), 255u);
    EXPECT_STREQ(a->szClientVendor, "");
    auto *b = static_cast<SESSION_INFO *>(SessionInfoAddSession(SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION, 5, 3, "u", "app", "urn:p",
                                                                "urn:a", "1.0", "2.0", &r));
    // Both records were added with id 5, so the search meets two matches and returns the one added
    // last.
    EXPECT_EQ(SessionInfoGetById(5, &r), b) << "the newer record heads the list";
    EXPECT_EQ(SessionInfoGetById(6, &r), nullptr);
    EXPECT_EQ(r, ERR_NO_OBJECT);
    EXPECT_EQ(SessionInfoUpdateUser(b, "operator"), ERR_OK);
    EXPECT_STREQ(b->szUserName, "operator");
    EXPECT_EQ(SessionInfoUpdateUser(nullptr, "x"), ERR_INVALID_HANDLE);
    int local = 0;
    // A non-null address that was never added is refused, so a handle is checked against the known
    // records.
    EXPECT_EQ(SessionInfoRemoveSession(&local), ERR_INVALID_HANDLE);

    auto list = shelldouble::Run("sessinfo-list");
    const std::string sep = "------------------------------------------------------\r\n";
    // The labels depend on the client type: the OPC UA record shows ApplicationName, ProductUri
    // and ApplicationUri where the other shows client, vendor and host name. The newer record
    // comes first, and a separator line also ends the list.
    EXPECT_EQ(list.output, sep +
                               "Channel number:     n/a\r\n"
                               "Client type:        SESS_INFO_CLIENT_TYPE_OPCUA_APPLICATION\r\n"
                               "User name:          operator\r\n"
                               "ApplicationName:    app\r\n"
                               "ProductUri:         urn:p\r\n"
                               "ApplicationUri:     urn:a\r\n"
                               "Client version:     1.0\r\n"
                               "Client TVQ version  2.0\r\n" +
                               sep +
                               "Channel number:     n/a\r\n"
                               "Client type:        0x12345678\r\n"
                               "User name:          \r\n"
                               "Client name:        " + std::string(255, 'n') + "\r\n"
                               "Client vendor name: \r\n"
                               "Client host name:   \r\n"
                               "Client version:     \r\n"
                               "Client TVQ version  \r\n" +
                               sep);
    EXPECT_EQ(shelldouble::Run("sessinfo-getcnt").output, "2");
    EXPECT_EQ(shelldouble::Run("sessinfo-getcnt ?").output,
              "- Get the number of session information records in the sessions information pool.");
    // Calls the handler directly with a command name it does not own, which it must refuse.
    EXPECT_NE(shelldouble::Call(shelldouble::S().commands[0].handler, "other", "").result, ERR_OK);
    EXPECT_EQ(SessionInfoRemoveSession(a), ERR_OK);
    // The record has left the pool, so the same handle is refused the second time.
    EXPECT_EQ(SessionInfoRemoveSession(a), ERR_INVALID_HANDLE);
    EXPECT_EQ(SessionInfoRemoveSession(b), ERR_OK);
    EXPECT_EQ(shelldouble::Run("sessinfo-getcnt").output, "0");
    EXPECT_EQ(shelldouble::Run("sessinfo-list").output, "Session information pool is empty.");
}

TEST_F(SessionInformation, ListsTheDeviceSessions)
{
    Start("");
    // The device adds the session record itself here; the test makes no SessionInfo call.
    const RTS_UI32 id = CreateSession();
    ASSERT_NE(id, 0u);
    auto list = shelldouble::Run("sessinfo-list");
    EXPECT_NE(list.output.find("Channel number:     n/a\r\n"), std::string::npos) << "no channel server here";
    EXPECT_NE(list.output.find("Client type:        SESS_INFO_CLIENT_TYPE_ENGINEERING_TOOL\r\n"), std::string::npos);
    EXPECT_NE(list.output.find("Client name:        tool\r\n"), std::string::npos);
    // Stopped inside the test, because the command table has to be checked after shutdown.
    Stop();
    EXPECT_EQ(shelldouble::S().commands.size(), 0u) << "commands unregistered at shutdown";
}
