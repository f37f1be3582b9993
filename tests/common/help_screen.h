// The help screen as the program writes it, after the program name: expected
// by the unit tests of the command line and by its end-to-end tests.
#ifndef BRINDLEWAGONER_TESTS_HELP_SCREEN_H_
#define BRINDLEWAGONER_TESTS_HELP_SCREEN_H_

inline constexpr const char kHelpAfterName[] =
    "\tHELP :\n"
    "\n"
    "call program with following arguments :\n"
    "\n"
    "\t-q <source host>:<source port>\n"
    "\t\t-c <caster host>:<caster port>:<mountpoint>:<password>\n"
    "\t\t-r <attempts>:<time>\n"
    "\t\t-p <protocol file>\n"
    "\t\t-i disconnect time <time>\n"
    "\n"
    "explanations :\n"
    "\t-q <>:<> -c <>:<>:<> -r <>:<>\tare essential arguments\n"
    "\t:<password>\t\t\tis optional\n"
    "\t<attempts>\t\t\tnumber of attempts for connection,\n"
    "\t\t\t\t\t'0' for infinite number of attempts\n"
    "\t<time>\t\t\t\tinterval between connection attempts in\n"
    "\t\t\t\t\tseconds, should be > 0\n"
    "\t-p <protocol file>\t\tis optional - it specifies the name for\n"
    "\t\t\t\t\tthe protocol file\n"
    "\t\t\t\t\tno protocol is created without\n"
    "\t\t\t\t\tthis argument\n"
    "\n"
    "\t-i <time>\t\t\tis optional - force disconnect after\n"
    "\t\t\t\t\t<time> minutes and then reconnect,\n"
    "\t\t\t\t\tshould be between 12 and 120\n"
    "use 'Ctrl + c' to quit program during execution \n"
    "the argument '-h' or '/?' will cause this HELP on the screen\n"
    "\n";

#endif  // BRINDLEWAGONER_TESTS_HELP_SCREEN_H_
