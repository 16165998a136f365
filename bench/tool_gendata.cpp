// gendata: a deterministic population of directory users for the LDAP
// load benchmark, written twice: as an import file for dirtool (the
// directory pindar serves) and as an LDIF file for slapd (inetOrgPerson
// entries with the same names and mail addresses), plus the list of name
// prefixes the load generator types.
//
//   gendata --users 100000 --dirtool OUT.dir --ldif OUT.ldif --prefixes OUT.txt
//           [--seed N] [--port P] [--count-prefixes N] [--store PATH]
//
// The two outputs are built so that a name-prefix term finds the same
// people in both servers: pindar matches a term against a user's short
// name, given name, surname and full name; slapd gets the filter
// (|(cn=X*)(givenName=X*)(sn=X*)(mail=X*)) over entries whose cn holds the
// full name and the short name, and whose mail local part is the short name
// (so a mail prefix is always also a short-name prefix).
//
// The prefixes file has one prefix per line, followed by two counts the
// comparison uses: how many index names start with it the way pindar
// stores them (short name; given name and surname unless equal to the short
// name; full name) and how many users match. Lines starting with '#' are
// comments.
//
// Single-threaded; all randomness comes from one seeded generator, so the
// same arguments always give byte-identical files.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Names. Each culture's lists run roughly from the most to the least common
// name; a Zipf-like weight on the position gives the long tail real
// directories have (many Smiths, a few Oyelarans).

struct Culture {
    const char *label;
    double weight;  // share of the population
    std::vector<const char *> given;
    std::vector<const char *> surnames;
    double doubleSurname;  // chance of two surnames ("Garcia Lopez")
};

const std::vector<Culture> &Cultures() {
    static const std::vector<Culture> cultures = {
        {"english",
         22,
         {"James",  "Mary",    "John",      "Patricia", "Robert",   "Jennifer",  "Michael",
          "Linda",  "William", "Elizabeth", "David",    "Barbara",  "Richard",   "Susan",
          "Joseph", "Jessica", "Thomas",    "Sarah",    "Charles",  "Karen",     "Christopher",
          "Nancy",  "Daniel",  "Lisa",      "Matthew",  "Margaret", "Anthony",   "Emily",
          "Mark",   "Olivia",  "Andrew",    "Sophie",   "Oliver",   "Charlotte", "George",
          "Amelia", "Harry",   "Grace",     "Jack",     "Chloe",    "Liam",      "Emma",
          "Noah",   "Ava",     "Ethan",     "Hannah",   "Samuel",   "Rebecca",   "Benjamin",
          "Lucy",   "Paul",    "Rachel",    "Peter",    "Helen",    "Simon",     "Claire",
          "Ian",    "Fiona",   "Gareth",    "Rhiannon", "Connor",   "Siobhan",   "Declan",
          "Aoife",  "Callum",  "Isla",      "Alistair", "Morag",    "Mary-Kate", "Zoe"},
         {"Smith",      "Jones",    "Williams", "Taylor",  "Brown",      "Davies",   "Evans",
          "Wilson",     "Thomas",   "Johnson",  "Roberts", "Robinson",   "Thompson", "Wright",
          "Walker",     "White",    "Edwards",  "Hughes",  "Green",      "Hall",     "Lewis",
          "Harris",     "Clarke",   "Jackson",  "Wood",    "Turner",     "Martin",   "Cooper",
          "Hill",       "Ward",     "Morris",   "Moore",   "Clark",      "Lee",      "King",
          "Baker",      "Harrison", "Morgan",   "Allen",   "James",      "Scott",    "Phillips",
          "Watson",     "Davis",    "Parker",   "Price",   "Bennett",    "Young",    "Griffiths",
          "Mitchell",   "Kelly",    "Cook",     "Carter",  "Richardson", "Bailey",   "Collins",
          "Bell",       "Shaw",     "Murphy",   "Miller",  "Cox",        "Richards", "Marshall",
          "Anderson",   "Simpson",  "Ellis",    "Adams",   "Wilkinson",  "Foster",   "Chapman",
          "Powell",     "Webb",     "Rogers",   "Gray",    "Mason",      "Hunt",     "Campbell",
          "Matthews",   "Owen",     "Palmer",   "Holmes",  "Mills",      "Barnes",   "Knight",
          "Lloyd",      "Butler",   "Russell",  "Barker",  "Fisher",     "Stevens",  "Jenkins",
          "Murray",     "Dixon",    "Harvey",   "O'Brien", "O'Connor",   "McDonald", "MacLeod",
          "Fitzgerald", "Smyth",    "Smithson", "Smithers"},
         0.0},
        {"spanish",
         12,
         {"Maria",   "Jose",     "Juan",      "Carmen",    "Antonio",   "Ana",
          "Manuel",  "Laura",    "Francisco", "Lucia",     "Javier",    "Isabel",
          "Carlos",  "Marta",    "Miguel",    "Elena",     "Alejandro", "Paula",
          "Pablo",   "Sofia",    "Diego",     "Valentina", "Sergio",    "Camila",
          "Jorge",   "Gabriela", "Luis",      "Daniela",   "Fernando",  "Mariana",
          "Ricardo", "Ximena",   "Raul",      "Pilar",     "Alvaro",    "Rocio"},
         {"Garcia",  "Rodriguez", "Gonzalez", "Fernandez", "Lopez",  "Martinez",  "Sanchez",
          "Perez",   "Gomez",     "Martin",   "Jimenez",   "Ruiz",   "Hernandez", "Diaz",
          "Moreno",  "Alvarez",   "Munoz",    "Romero",    "Alonso", "Gutierrez", "Navarro",
          "Torres",  "Dominguez", "Vazquez",  "Ramos",     "Gil",    "Ramirez",   "Serrano",
          "Blanco",  "Castillo",  "Ortega",   "Rubio",     "Medina", "Castro",    "Vargas",
          "Herrera", "Mendoza",   "Rojas",    "Flores",    "Morales"},
         0.25},
        {"portuguese",
         6,
         {"Joao",    "Ana",      "Pedro",   "Beatriz",  "Tiago",  "Mariana", "Rafael",  "Larissa",
          "Lucas",   "Fernanda", "Gabriel", "Juliana",  "Mateus", "Leticia", "Bruno",   "Camila",
          "Rodrigo", "Aline",    "Thiago",  "Patricia", "Vitor",  "Renata",  "Gustavo", "Bianca"},
         {"Silva",     "Santos",  "Oliveira",   "Souza", "Pereira",  "Costa",     "Ferreira",
          "Rodrigues", "Almeida", "Nascimento", "Lima",  "Araujo",   "Carvalho",  "Gomes",
          "Martins",   "Ribeiro", "Barbosa",    "Rocha", "Dias",     "Teixeira",  "Moreira",
          "Cardoso",   "Mendes",  "Correia",    "Pinto", "da Silva", "dos Santos"},
         0.15},
        {"french",
         6,
         {"Jean",      "Marie",    "Pierre",      "Camille", "Louis",     "Manon",    "Nicolas",
          "Chloe",     "Julien",   "Ines",        "Antoine", "Lea",       "Francois", "Juliette",
          "Sebastien", "Amelie",   "Mathieu",     "Margaux", "Guillaume", "Elodie",   "Thibault",
          "Celine",    "Jean-Luc", "Anne-Sophie", "Hugo",    "Clemence"},
         {"Martin",    "Bernard", "Dubois",  "Thomas",   "Robert",   "Richard",
          "Petit",     "Durand",  "Leroy",   "Moreau",   "Simon",    "Laurent",
          "Lefebvre",  "Michel",  "Garnier", "Faure",    "Rousseau", "Blanc",
          "Guerin",    "Muller",  "Henry",   "Roussel",  "Nicolas",  "Perrin",
          "Morel",     "Mathieu", "Clement", "Gauthier", "Dumont",   "Fontaine",
          "Chevalier", "Lambert", "Bonnet",  "Francois", "Girard",   "Mercier"},
         0.0},
        {"german",
         7,
         {"Lukas",    "Anna",    "Maximilian", "Lena",   "Felix",    "Leonie", "Jonas",
          "Johanna",  "Paul",    "Katharina",  "Tobias", "Sabine",   "Stefan", "Claudia",
          "Matthias", "Ursula",  "Juergen",    "Monika", "Wolfgang", "Birgit", "Klaus",
          "Petra",    "Florian", "Franziska",  "Niklas", "Greta",    "Dieter", "Heike"},
         {"Mueller", "Schmidt",    "Schneider", "Fischer",  "Weber",     "Meyer",
          "Wagner",  "Becker",     "Schulz",    "Hoffmann", "Schaefer",  "Koch",
          "Bauer",   "Richter",    "Klein",     "Wolf",     "Schroeder", "Neumann",
          "Schwarz", "Zimmermann", "Braun",     "Krueger",  "Hofmann",   "Hartmann",
          "Lange",   "Schmitt",    "Werner",    "Schmitz",  "Krause",    "Meier",
          "Lehmann", "Huber",      "Kaiser",    "Fuchs",    "Vogel",     "Keller"},
         0.0},
        {"italian",
         5,
         {"Giuseppe", "Giulia",    "Marco",    "Francesca", "Alessandro", "Chiara",
          "Andrea",   "Federica",  "Luca",     "Sara",      "Matteo",     "Alessia",
          "Lorenzo",  "Martina",   "Davide",   "Elisa",     "Stefano",    "Silvia",
          "Giovanni", "Valentina", "Riccardo", "Roberta",   "Emanuele",   "Ilaria"},
         {"Rossi",    "Russo",  "Ferrari",  "Esposito", "Bianchi",  "Romano",  "Colombo", "Ricci",
          "Marino",   "Greco",  "Bruno",    "Gallo",    "Conti",    "De Luca", "Mancini", "Costa",
          "Giordano", "Rizzo",  "Lombardi", "Moretti",  "Barbieri", "Fontana", "Santoro", "Mariani",
          "Rinaldi",  "Caruso", "Ferrara",  "Galli",    "Martini",  "Leone"},
         0.0},
        {"dutch",
         3,
         {"Daan", "Sanne", "Sem", "Lotte", "Bram", "Fleur", "Thijs", "Anouk", "Jeroen", "Marloes",
          "Pieter", "Femke", "Joost", "Ingrid", "Wouter", "Eline"},
         {"de Jong",  "Jansen",  "de Vries", "van den Berg", "van Dijk", "Bakker",
          "Janssen",  "Visser",  "Smit",     "Meijer",       "de Boer",  "Mulder",
          "de Groot", "Bos",     "Vos",      "Peters",       "Hendriks", "van Leeuwen",
          "Dekker",   "Brouwer", "de Wit",   "Dijkstra",     "Smits",    "de Graaf"},
         0.0},
        {"nordic",
         3,
         {"Lars",   "Ingrid", "Erik",   "Astrid", "Nils",  "Sigrid", "Magnus",
          "Freya",  "Anders", "Linnea", "Henrik", "Maja",  "Bjorn",  "Kristin",
          "Mikael", "Sofie",  "Olav",   "Elsa",   "Jukka", "Aino"},
         {"Johansson", "Andersson", "Karlsson",    "Nilsson",  "Eriksson",  "Larsson",
          "Olsson",    "Persson",   "Hansen",      "Johansen", "Olsen",     "Nielsen",
          "Jensen",    "Pedersen",  "Christensen", "Berg",     "Lindqvist", "Lindberg",
          "Virtanen",  "Korhonen",  "Nieminen",    "Makinen",  "Halvorsen", "Haugen"},
         0.0},
        {"polish-czech",
         4,
         {"Piotr",  "Katarzyna",  "Krzysztof", "Agnieszka", "Tomasz", "Malgorzata",
          "Pawel",  "Joanna",     "Marcin",    "Magdalena", "Jakub",  "Zofia",
          "Michal", "Aleksandra", "Lukasz",    "Ewa",       "Jan",    "Tereza",
          "Petr",   "Jana",       "Ondrej",    "Lenka"},
         {"Nowak",       "Kowalski",  "Wisniewski",  "Wojcik",    "Kowalczyk", "Kaminski",
          "Lewandowski", "Zielinski", "Szymanski",   "Wozniak",   "Dabrowski", "Kozlowski",
          "Jankowski",   "Mazur",     "Kwiatkowski", "Krawczyk",  "Novak",     "Svoboda",
          "Novotny",     "Dvorak",    "Cerny",       "Prochazka", "Kucera",    "Vesely"},
         0.0},
        {"russian-ukrainian",
         4,
         {"Alexei",  "Olga",      "Dmitri",   "Natalia",   "Sergei",    "Tatiana",
          "Ivan",    "Ekaterina", "Mikhail",  "Svetlana",  "Andrei",    "Irina",
          "Nikolai", "Yulia",     "Vladimir", "Anastasia", "Oleksandr", "Oksana",
          "Yuri",    "Larisa",    "Bohdan",   "Daria"},
         {"Ivanov",     "Smirnov",   "Kuznetsov",  "Popov",     "Vasiliev",   "Petrov",
          "Sokolov",    "Mikhailov", "Novikov",    "Fedorov",   "Morozov",    "Volkov",
          "Alekseev",   "Lebedev",   "Semenov",    "Egorov",    "Pavlov",     "Kozlov",
          "Stepanov",   "Nikolaev",  "Shevchenko", "Kovalenko", "Bondarenko", "Tkachenko",
          "Kravchenko", "Ivanova",   "Petrova",    "Smirnova",  "Kuznetsova", "Popova"},
         0.0},
        {"greek",
         2,
         {"Georgios", "Maria", "Dimitrios", "Eleni", "Konstantinos", "Katerina", "Nikolaos",
          "Sofia", "Ioannis", "Vasiliki", "Christos", "Angeliki", "Panagiotis", "Despina",
          "Yiannis", "Athena"},
         {"Papadopoulos", "Papadakis", "Georgiou", "Nikolaou", "Christodoulou", "Konstantinidis",
          "Ioannou", "Pappas", "Vlachos", "Angelopoulos", "Dimitriou", "Karagiannis", "Makris",
          "Oikonomou", "Alexiou", "Economou"},
         0.0},
        {"turkish",
         2,
         {"Mehmet", "Ayse", "Mustafa", "Fatma", "Ahmet", "Emine", "Ali", "Zeynep", "Huseyin",
          "Elif", "Hasan", "Merve", "Emre", "Ozlem", "Burak", "Selin", "Cem", "Deniz"},
         {"Yilmaz", "Kaya",  "Demir",   "Sahin",  "Celik", "Yildiz", "Yildirim",
          "Ozturk", "Aydin", "Ozdemir", "Arslan", "Dogan", "Kilic",  "Aslan",
          "Cetin",  "Kara",  "Koc",     "Kurt",   "Ozkan", "Simsek"},
         0.0},
        {"arabic",
         5,
         {"Mohammed", "Fatima", "Ahmed",  "Aisha",  "Omar",    "Mariam", "Youssef",  "Layla",
          "Khalid",   "Noor",   "Hassan", "Amira",  "Ibrahim", "Salma",  "Tariq",    "Huda",
          "Karim",    "Rania",  "Samir",  "Yasmin", "Mahmoud", "Leila",  "Abdullah", "Zainab"},
         {"Al-Sayed", "Haddad", "Khalil",  "Hassan",  "Hussein", "Ibrahim", "Mansour", "Nasser",
          "Saleh",    "Farouk", "Aziz",    "Rahman",  "Abboud",  "Khoury",  "Najjar",  "Mahmoud",
          "Al-Masri", "Bakr",   "El-Amin", "Qureshi", "Karam",   "Sabbagh", "Darwish", "Hamdan"},
         0.0},
        {"persian",
         1,
         {"Reza", "Maryam", "Ali", "Shirin", "Hossein", "Parisa", "Mehdi", "Nasrin", "Dariush",
          "Roya", "Kian", "Niloufar"},
         {"Hosseini", "Mohammadi", "Rezaei", "Ahmadi", "Karimi", "Moradi", "Jafari", "Rahimi",
          "Sadeghi", "Tehrani", "Farahani", "Kazemi"},
         0.0},
        {"indian",
         8,
         {"Aarav",     "Priya",  "Rahul",    "Ananya",   "Arjun",     "Divya",
          "Vikram",    "Pooja",  "Rohan",    "Neha",     "Amit",      "Sneha",
          "Sanjay",    "Kavya",  "Rajesh",   "Deepika",  "Suresh",    "Lakshmi",
          "Karthik",   "Meera",  "Aditya",   "Shreya",   "Venkatesh", "Anjali",
          "Siddharth", "Ishita", "Harpreet", "Gurpreet", "Arun",      "Nandini"},
         {"Patel",  "Sharma",     "Singh",    "Kumar",       "Gupta",  "Shah",
          "Mehta",  "Reddy",      "Nair",     "Iyer",        "Rao",    "Joshi",
          "Desai",  "Chatterjee", "Banerjee", "Mukherjee",   "Das",    "Menon",
          "Pillai", "Verma",      "Agarwal",  "Bhat",        "Kapoor", "Malhotra",
          "Chopra", "Srinivasan", "Krishnan", "Subramanian", "Khan",   "Ghosh"},
         0.0},
        {"chinese",
         8,
         {"Wei", "Jing", "Li",   "Fang", "Lei",  "Min",   "Jun", "Yan", "Hao",
          "Xin", "Yang", "Ling", "Tao",  "Hui",  "Qiang", "Mei", "Bo",  "Xiaoming",
          "Yu",  "Chen", "Jian", "Na",   "Zhen", "Ying",  "Kai", "Lan"},
         {"Wang", "Li",  "Zhang", "Liu",   "Chen", "Yang",  "Huang",  "Zhao", "Wu",
          "Zhou", "Xu",  "Sun",   "Ma",    "Zhu",  "Hu",    "Guo",    "He",   "Lin",
          "Gao",  "Luo", "Zheng", "Liang", "Xie",  "Song",  "Tang",   "Han",  "Feng",
          "Deng", "Cao", "Peng",  "Chan",  "Wong", "Leung", "Cheung", "Ng",   "Lau"},
         0.0},
        {"japanese",
         3,
         {"Hiroshi", "Yuki",   "Takeshi", "Yoko",  "Kenji",  "Aiko",   "Satoshi",
          "Keiko",   "Haruto", "Sakura",  "Daiki", "Yui",    "Kazuki", "Hana",
          "Ryo",     "Emi",    "Shota",   "Naomi", "Takumi", "Misaki"},
         {"Sato",      "Suzuki",    "Takahashi", "Tanaka",  "Watanabe", "Ito",    "Yamamoto",
          "Nakamura",  "Kobayashi", "Kato",      "Yoshida", "Yamada",   "Sasaki", "Yamaguchi",
          "Matsumoto", "Inoue",     "Kimura",    "Hayashi", "Shimizu",  "Mori"},
         0.0},
        {"korean",
         2,
         {"Min-jun", "Seo-yeon", "Ji-hoon", "Ji-woo", "Hyun-woo", "Soo-jin", "Joon-ho", "Eun-ji",
          "Dong-hyun", "Hye-jin", "Sung-min", "Yuna"},
         {"Kim", "Lee", "Park", "Choi", "Jung", "Kang", "Cho", "Yoon", "Jang", "Lim", "Han", "Shin",
          "Seo", "Kwon", "Hwang"},
         0.0},
        {"vietnamese",
         2,
         {"Anh", "Minh", "Linh", "Huong", "Tuan", "Thao", "Duc", "Lan", "Hung", "Mai", "Quang",
          "Trang", "Khanh", "Phuong"},
         {"Nguyen", "Tran", "Le", "Pham", "Hoang", "Phan", "Vu", "Dang", "Bui", "Do", "Ho", "Ngo",
          "Duong", "Ly"},
         0.0},
        {"african",
         4,
         {"Chinedu", "Ngozi",   "Oluwaseun", "Adaeze",   "Kwame", "Ama",     "Kofi",   "Abena",
          "Tunde",   "Folake",  "Emeka",     "Chiamaka", "Jomo",  "Wanjiru", "Baraka", "Amani",
          "Tendai",  "Nomvula", "Thabo",     "Lerato",   "Abebe", "Tigist",  "Yaw",    "Akosua"},
         {"Okafor",  "Okonkwo", "Adeyemi", "Oyelaran", "Balogun", "Nwosu", "Eze",
          "Mensah",  "Owusu",   "Asante",  "Boateng",  "Osei",    "Kamau", "Otieno",
          "Mwangi",  "Wanjiku", "Ndlovu",  "Dlamini",  "Nkosi",   "Moyo",  "Mbeki",
          "Tesfaye", "Bekele",  "Haile",   "Abiodun",  "Achebe"},
         0.0},
        {"hebrew",
         1,
         {"Noa", "Yosef", "Tamar", "David", "Yael", "Avi", "Shira", "Eitan", "Maya", "Ariel",
          "Dana", "Omer"},
         {"Cohen", "Levi", "Mizrahi", "Peretz", "Biton", "Friedman", "Katz", "Azoulay", "Shapiro",
          "Goldberg", "Rosenberg", "Ben-David"},
         0.0},
    };
    return cultures;
}

// Containers of the population; each but the first has its own mail domain,
// so addresses come both from "Velmora:Domain" and from the server's
// official name. Telephone numbers use ranges set aside for fiction.
struct Container {
    const char *name;    // short name below \ACME
    const char *domain;  // "Velmora:Domain", or nullptr for the official name
    double weight;
    const char *phonePrefix;  // followed by phoneDigits random digits
    int phoneDigits;
};

const char *const kOfficialName = "acme.example";
const char *const kStoredDomain = "acme-corp.example";  // stored addresses
const char *const kLdapSuffix = "dc=acme,dc=example";

const std::vector<Container> &Containers() {
    static const std::vector<Container> containers = {
        {"Staff", nullptr, 35, "+44 20 7946 0", 3},
        {"Engineering", "eng.acme.example", 25, "+49 30 5550 ", 4},
        {"Sales", "sales.acme.example", 15, "+1 212 555 01", 2},
        {"Support", "support.acme.example", 15, "+61 2 5550 ", 4},
        {"Research", "research.acme.example", 10, "+81 3 5550 ", 4},
    };
    return containers;
}

const std::vector<const char *> &Departments() {
    static const std::vector<const char *> departments = {"Engineering",
                                                          "Sales",
                                                          "Customer Support",
                                                          "Marketing",
                                                          "Finance",
                                                          "Operations",
                                                          "Research",
                                                          "Human Resources",
                                                          "Legal",
                                                          "IT Services",
                                                          "Procurement",
                                                          "Facilities",
                                                          "Product Management",
                                                          "Quality Assurance",
                                                          "Logistics"};
    return departments;
}

// ---------------------------------------------------------------------------
// Deterministic randomness (splitmix64): tiny, fast and identical on every
// platform, unlike the distributions of <random>.

class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double Unit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }
    // Uniform in [0, n); n > 0.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

  private:
    uint64_t state_;
};

// Picks an index by weight through a cumulative table.
class WeightedPick {
  public:
    explicit WeightedPick(const std::vector<double> &weights) {
        double sum = 0;
        for (double w : weights) {
            sum += w;
            cumulative_.push_back(sum);
        }
    }
    size_t Pick(Random &random) const {
        double x = random.Unit() * cumulative_.back();
        size_t i =
            std::upper_bound(cumulative_.begin(), cumulative_.end(), x) - cumulative_.begin();
        return std::min(i, cumulative_.size() - 1);
    }

  private:
    std::vector<double> cumulative_;
};

WeightedPick ZipfPick(size_t n) {
    std::vector<double> weights;
    for (size_t i = 0; i < n; ++i)
        weights.push_back(1.0 / std::pow(static_cast<double>(i + 1), 0.75));
    return WeightedPick(weights);
}

// ---------------------------------------------------------------------------

struct User {
    std::string shortName;
    std::string given;
    std::string surname;
    std::string fullName;
    std::string phone;       // may be empty
    std::string department;  // "OU"
    std::string storedMail;  // "Internet EMail Address", may be empty
    std::string mail;        // the address both servers return
    size_t container;
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string LettersLower(std::string_view text) {
    std::string out;
    for (char c : text)
        if (IsLetter(c)) out += Lower(c);
    return out;
}

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsIgnoreCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

std::vector<User> MakeUsers(size_t count, uint64_t seed) {
    Random random(seed);
    const auto &cultures = Cultures();
    std::vector<double> cultureWeights;
    std::vector<WeightedPick> givenPick, surnamePick;
    for (const auto &c : cultures) {
        cultureWeights.push_back(c.weight);
        givenPick.push_back(ZipfPick(c.given.size()));
        surnamePick.push_back(ZipfPick(c.surnames.size()));
    }
    WeightedPick culturePick(cultureWeights);
    std::vector<double> containerWeights;
    for (const auto &c : Containers()) containerWeights.push_back(c.weight);
    WeightedPick containerPick(containerWeights);
    WeightedPick departmentPick = ZipfPick(Departments().size());

    std::unordered_map<std::string, int> shortNameUses;
    std::vector<User> users;
    users.reserve(count);
    for (size_t n = 0; n < count; ++n) {
        User u;
        size_t ci = culturePick.Pick(random);
        const Culture &culture = cultures[ci];
        u.given = culture.given[givenPick[ci].Pick(random)];
        // One in ten people in a multinational carries a name from another
        // culture than their given name suggests.
        size_t si = random.Unit() < 0.1 ? culturePick.Pick(random) : ci;
        u.surname = cultures[si].surnames[surnamePick[si].Pick(random)];
        if (random.Unit() < culture.doubleSurname) {
            std::string second = culture.surnames[surnamePick[ci].Pick(random)];
            if (second != u.surname) u.surname += " " + second;
        }
        u.fullName = u.given;
        if (random.Unit() < 0.04) {
            u.fullName += ' ';
            u.fullName += static_cast<char>('A' + random.Below(26));
            u.fullName += '.';
        }
        u.fullName += " " + u.surname;

        // Short name as mail administrators make them: initial + surname,
        // numbered from 2 when taken. Unique across the whole population so
        // that every address is unique too.
        std::string base =
            LettersLower(u.given).substr(0, 1) + LettersLower(u.surname).substr(0, 12);
        int &uses = shortNameUses[base];
        ++uses;
        u.shortName = uses == 1 ? base : base + std::to_string(uses);

        u.container = containerPick.Pick(random);
        const Container &container = Containers()[u.container];
        if (random.Unit() < 0.95) {
            u.phone = container.phonePrefix;
            for (int d = 0; d < container.phoneDigits; ++d)
                u.phone += static_cast<char>('0' + random.Below(10));
        }
        u.department = Departments()[departmentPick.Pick(random)];
        if (random.Unit() < 0.08) u.storedMail = u.shortName + "@" + kStoredDomain;
        u.mail = !u.storedMail.empty()
                     ? u.storedMail
                     : u.shortName + "@" + (container.domain ? container.domain : kOfficialName);
        users.push_back(std::move(u));
    }
    return users;
}

// The index names pindar keeps for a user, in the order its rebuild adds
// them.
std::vector<std::string_view> IndexNames(const User &u) {
    std::vector<std::string_view> names{u.shortName};
    if (!EqualIgnoreCase(u.given, u.shortName)) names.push_back(u.given);
    if (!EqualIgnoreCase(u.surname, u.shortName)) names.push_back(u.surname);
    names.push_back(u.fullName);
    return names;
}

struct Prefix {
    std::string text;
    size_t names = 0;
    size_t users = 0;
};

// What people type into a mail client's address field: the first three to
// six letters of a colleague's given name or surname, now and then of the
// short name they know from mail addresses.
std::vector<Prefix> MakePrefixes(const std::vector<User> &users, size_t count, uint64_t seed) {
    Random random(seed ^ 0x5eedf00dULL);
    std::vector<Prefix> prefixes;
    std::set<std::string> seen;
    for (size_t attempt = 0; attempt < count * 1000 && prefixes.size() < count && !users.empty();
         ++attempt) {
        const User &u = users[random.Below(users.size())];
        double field = random.Unit();
        const std::string &source = field < 0.45 ? u.given : field < 0.9 ? u.surname : u.shortName;
        std::string letters;
        for (char c : source) {
            if (!IsLetter(c)) break;
            letters += Lower(c);
        }
        if (letters.size() < 3) continue;
        size_t length = 3 + random.Below(std::min<size_t>(6, letters.size()) - 2);
        std::string text = letters.substr(0, length);
        if (!seen.insert(text).second) continue;
        prefixes.push_back({text, 0, 0});
    }
    for (Prefix &p : prefixes) {
        for (const User &u : users) {
            bool any = false;
            for (std::string_view name : IndexNames(u)) {
                if (StartsIgnoreCase(name, p.text)) {
                    ++p.names;
                    any = true;
                }
            }
            if (any) ++p.users;
        }
    }
    return prefixes;
}

// ---------------------------------------------------------------------------
// Writers. Each writes through one FILE and reports the first failure.

class Output {
  public:
    explicit Output(const std::string &path) : path_(path), file_(std::fopen(path.c_str(), "w")) {
        if (!file_)
            std::fprintf(stderr, "gendata: cannot create %s: %s\n", path.c_str(),
                         std::strerror(errno));
    }
    ~Output() {
        if (file_) std::fclose(file_);
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    bool ok() const { return file_ != nullptr; }
    void Line(const std::string &text) {
        if (!file_) return;
        std::fputs(text.c_str(), file_);
        std::fputc('\n', file_);
    }
    // Closes the file; false (with a message) when anything failed.
    bool Finish() {
        if (!file_) return false;
        bool good = std::ferror(file_) == 0;
        good = (std::fclose(file_) == 0) && good;
        file_ = nullptr;
        if (!good)
            std::fprintf(stderr, "gendata: cannot write %s: %s\n", path_.c_str(),
                         std::strerror(errno));
        return good;
    }

  private:
    std::string path_;
    FILE *file_;
};

bool WriteDirectory(const std::string &path, const std::vector<User> &users, int port,
                    const std::string &store) {
    Output out(path);
    if (!out.ok()) return false;
    out.Line("# Generated by gendata: " + std::to_string(users.size()) +
             " users for the LDAP load benchmark.");
    out.Line("");
    out.Line("dn: \\ACME");
    out.Line("objectClass: Organization");
    out.Line("");
    out.Line("dn: \\ACME\\Velmora");
    out.Line("objectClass: Messaging Server");
    out.Line(std::string("Velmora:Official Name: ") + kOfficialName);
    for (const auto &c : Containers()) out.Line(std::string("Velmora:Context: \\ACME\\") + c.name);
    out.Line("");
    out.Line("dn: \\ACME\\Velmora\\Address Book Agent");
    out.Line("objectClass: Agent");
    out.Line("Velmora:Port: " + std::to_string(port));
    out.Line("Velmora:Time Interval: S86400");
    out.Line("Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent");
    out.Line("Velmora:LDAP Options: 0");
    out.Line("");
    out.Line("dn: \\ACME\\Velmora\\RDVP Agent");
    out.Line("objectClass: Agent");
    out.Line("Velmora:Message Store: " + store);
    for (const auto &c : Containers()) {
        out.Line("");
        out.Line(std::string("dn: \\ACME\\") + c.name);
        out.Line("objectClass: Container");
        if (c.domain) out.Line(std::string("Velmora:Domain: ") + c.domain);
    }
    for (const User &u : users) {
        out.Line("");
        out.Line(std::string("dn: \\ACME\\") + Containers()[u.container].name + "\\" + u.shortName);
        out.Line("objectClass: User");
        out.Line("Given Name: " + u.given);
        out.Line("Surname: " + u.surname);
        out.Line("Full Name: " + u.fullName);
        if (!u.phone.empty()) out.Line("Telephone Number: " + u.phone);
        out.Line("OU: " + u.department);
        if (!u.storedMail.empty()) out.Line("Internet EMail Address: " + u.storedMail);
    }
    return out.Finish();
}

bool WriteLdif(const std::string &path, const std::vector<User> &users) {
    Output out(path);
    if (!out.ok()) return false;
    out.Line("# Generated by gendata: the same " + std::to_string(users.size()) +
             " users for slapd.");
    out.Line("");
    out.Line(std::string("dn: ") + kLdapSuffix);
    out.Line("objectClass: dcObject");
    out.Line("objectClass: organization");
    out.Line("dc: acme");
    out.Line("o: ACME");
    for (const auto &c : Containers()) {
        out.Line("");
        out.Line(std::string("dn: ou=") + c.name + "," + kLdapSuffix);
        out.Line("objectClass: organizationalUnit");
        out.Line(std::string("ou: ") + c.name);
    }
    for (const User &u : users) {
        out.Line("");
        out.Line("dn: uid=" + u.shortName + ",ou=" + Containers()[u.container].name + "," +
                 kLdapSuffix);
        out.Line("objectClass: inetOrgPerson");
        out.Line("uid: " + u.shortName);
        // cn carries both names pindar indexes besides given name and
        // surname, so the same prefixes find the same people.
        out.Line("cn: " + u.fullName);
        if (!EqualIgnoreCase(u.fullName, u.shortName)) out.Line("cn: " + u.shortName);
        out.Line("givenName: " + u.given);
        out.Line("sn: " + u.surname);
        out.Line("mail: " + u.mail);
        if (!u.phone.empty()) out.Line("telephoneNumber: " + u.phone);
        out.Line("o: " + u.department);
    }
    return out.Finish();
}

bool WritePrefixes(const std::string &path, const std::vector<Prefix> &prefixes) {
    Output out(path);
    if (!out.ok()) return false;
    out.Line("# prefix, index names that start with it, users that match");
    for (const Prefix &p : prefixes)
        out.Line(p.text + "\t" + std::to_string(p.names) + "\t" + std::to_string(p.users));
    return out.Finish();
}

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: gendata --users N [--dirtool FILE] [--ldif FILE] [--prefixes FILE]\n"
                 "               [--count-prefixes N] [--seed N] [--port P] [--store PATH]\n"
                 "Writes a deterministic population of N users as a dirtool import file and\n"
                 "as an LDIF file for slapd, and a list of name prefixes to search for.\n");
}

bool ParseNumber(const char *text, unsigned long long max, unsigned long long *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || end == text || *end || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned long long users = 0, seed = 20241224, port = 10389, prefixCount = 300;
    std::string dirPath, ldifPath, prefixPath, store = "/tmp/velmora-bench-store";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s (Velmora address book) %s\n", "gendata", VELMORA_VERSION);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "gendata: %s needs a value\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
        const char *value = argv[++i];
        bool ok = true;
        if (arg == "--users")
            ok = ParseNumber(value, 10000000, &users) && users > 0;
        else if (arg == "--seed")
            ok = ParseNumber(value, ~0ULL, &seed);
        else if (arg == "--port")
            ok = ParseNumber(value, 65535, &port) && port > 0;
        else if (arg == "--count-prefixes")
            ok = ParseNumber(value, 100000, &prefixCount);
        else if (arg == "--dirtool")
            dirPath = value;
        else if (arg == "--ldif")
            ldifPath = value;
        else if (arg == "--prefixes")
            prefixPath = value;
        else if (arg == "--store")
            store = value;
        else {
            std::fprintf(stderr, "gendata: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "gendata: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }
    if (users == 0 || (dirPath.empty() && ldifPath.empty() && prefixPath.empty())) {
        Usage(stderr);
        return 2;
    }

    std::vector<User> population = MakeUsers(users, seed);
    bool good = true;
    if (!dirPath.empty())
        good = WriteDirectory(dirPath, population, static_cast<int>(port), store) && good;
    if (!ldifPath.empty()) good = WriteLdif(ldifPath, population) && good;
    if (!prefixPath.empty())
        good = WritePrefixes(prefixPath, MakePrefixes(population, prefixCount, seed)) && good;
    return good ? 0 : 1;
}
